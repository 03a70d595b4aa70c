#pragma once
// How a photo or video enters: its kind by extension, and the copy into the private folder.
// select_input itself is in commands.h.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace sablo {

inline constexpr std::uint64_t kMaxInputBytes = 2147483648ULL;  // 2^31, "2 GB"

// "image" or "video" from the last component's extension (A-Z folded), or
// "Choose a JPG, PNG, MP4, MOV or MKV file.". Touches no file.
std::expected<std::string_view, std::string> input_kind(const std::filesystem::path& path);

// Copies `source` to the new file `destination` (created exclusively, 0600)
// through an 8,192-byte buffer, reading at most 2^31 + 1 bytes; refuses an empty or larger file,
// and one whose open handle says it is larger as soon as it does (before the copy, or when it
// grows during it), with "Choose a file between 1 byte and 2 GB.". Leaves a partial destination
// behind on these failures (the private folder is removed by the run). `stopped` is asked before
// every read: when it answers true the copy ends with "Task cancelled" and the destination is
// removed. Blocking; run it on the blocking pool; `stopped` is called on that thread.
std::expected<void, std::string> copy_input(const std::filesystem::path& source,
                                            const std::filesystem::path& destination,
                                            const std::function<bool()>& stopped = {});

}  // namespace sablo
