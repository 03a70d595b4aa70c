#pragma once
// The stored size of a video, read from its container's header: the size the worker decodes and
// crops in, which the web view cannot tell (it reports the size stretched by the pixel aspect).
// Reads only the boxes or elements that describe the tracks, never the pictures.

#include <filesystem>
#include <optional>

namespace sablo::media {

struct StoredSize {
    int width = 0;  // upright: the stored columns, or the stored rows for a quarter turn
    int height = 0;
};

// The upright stored size of the first video track of an MP4/MOV (ISO base media) or Matroska
// file open at `fd` (read with pread, so the file position is untouched), or none when the
// header cannot be read or names no video track. A quarter turn is read from the MP4 track
// header's matrix; Matroska files are taken as not turned. Blocking; any thread.
std::optional<StoredSize> stored_video_size(int fd);
// The same for the file at `path`, opened read-only for the call.
std::optional<StoredSize> stored_video_size(const std::filesystem::path& path);

}  // namespace sablo::media
