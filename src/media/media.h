#pragma once
// The preview registry `Media`: two slots, the selected input and the latest result, each holding
// a registered file under a random id. A filled slot keeps its file open and read-only, so the
// preview scheme always serves the file that was checked here. Any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "main/guarded.h"
#include "media/unique_fd.h"

namespace sablo::media {

struct Preview {
    std::string id;         // 43-character random token
    std::string_view mime;  // static text from the MIME table
    UniqueFd file;          // the open, read-only file
};

struct Slots {
    std::optional<Preview> input;
    std::optional<Preview> result;
};

// The registry. Where both are held, the Desktop lock is taken before this one.
struct Media {
    Guarded<Slots> slots;
};

enum class Slot { input, result };

inline constexpr std::uint64_t kMaxFileBytes = 2147483648ULL;  // 2^31

// The MIME type for a path's extension (ASCII letters folded), or none.
std::optional<std::string_view> mime_for(const std::filesystem::path& path);

// Checks and opens `path`, draws a fresh id and puts the preview into `slot` (the input slot
// also empties the result slot). The new id, or "Unsupported preview", "Unable to open preview",
// "Preview is unavailable", "Preview unavailable" (broken lock). Slots unchanged on failure.
std::expected<std::string, std::string> register_preview(Media& media,
                                                         const std::filesystem::path& path,
                                                         Slot slot);

// Empty both slots / the result slot, closing the files. Nothing on a broken lock.
void clear_previews(Media& media);
void clear_result_preview(Media& media);

}  // namespace sablo::media
