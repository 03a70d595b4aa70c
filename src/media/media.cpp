/*
 * Registers preview files in a shared pair of slots, input and result, each under a fresh random
 * token id. A file is accepted only if its extension maps to a known MIME type and the opened
 * descriptor is a regular, non-empty file of at most kMaxFileBytes. When locking the slots yields
 * nothing, registration fails and clearing does nothing.
 */
#include "media/media.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <utility>

#include "sablo/token.h"

namespace sablo::media {
namespace {

struct MimeEntry {
    std::string_view extension;
    std::string_view mime;
};

// Entries must be lowercase, since mime_for folds the extension before comparing.
constexpr std::array kMimeTable{
    MimeEntry{"jpg", "image/jpeg"},      MimeEntry{"jpeg", "image/jpeg"},
    MimeEntry{"png", "image/png"},       MimeEntry{"mp4", "video/mp4"},
    MimeEntry{"mov", "video/quicktime"}, MimeEntry{"mkv", "video/x-matroska"},
};

std::string fold_ascii(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

std::expected<UniqueFd, std::string> open_checked(const std::filesystem::path& path) {
    // O_NONBLOCK: a pipe put where the checked file was must not hold the caller until a writer
    // comes; it is refused below like any file that is not regular. Reads ignore the flag.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) return std::unexpected("Unable to open preview");
    struct stat info {};
    // The checks use fstat on the open descriptor rather than the path, so the file checked is the
    // very one kept.
    if (::fstat(file.get(), &info) != 0) return std::unexpected("Unable to open preview");
    auto size = static_cast<std::uint64_t>(info.st_size);
    if (!S_ISREG(info.st_mode) || size < 1 || size > kMaxFileBytes) {
        return std::unexpected("Preview is unavailable");
    }
    return file;
}

}  // namespace

std::optional<std::string_view> mime_for(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    // Takes the text after the last dot: "clip.tar.MP4" gives "mp4". A name like ".png" (dot at 0)
    // or "photo." (trailing dot) has no extension.
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    std::string extension = fold_ascii(std::string_view(name).substr(dot + 1));
    for (const auto& entry : kMimeTable) {
        if (entry.extension == extension) return entry.mime;
    }
    return std::nullopt;
}

std::expected<std::string, std::string> register_preview(Media& media,
                                                         const std::filesystem::path& path,
                                                         Slot slot) {
    auto mime = mime_for(path);
    if (!mime) return std::unexpected("Unsupported preview");
    auto file = open_checked(path);
    if (!file) return std::unexpected(file.error());
    // The id is drawn before the lock is taken, so the lock is held only for the swap.
    std::string id = random_token();

    auto slots = media.slots.lock();
    if (!slots) return std::unexpected("Preview unavailable");
    Preview preview{id, *mime, std::move(*file)};
    // A result replaces only the result, while a new input also drops any current result.
    if (slot == Slot::result) {
        (*slots)->result = std::move(preview);
    } else {
        (*slots)->input = std::move(preview);
        (*slots)->result.reset();
    }
    return id;
}

void clear_previews(Media& media) {
    auto slots = media.slots.lock();
    if (!slots) return;
    (*slots)->input.reset();
    (*slots)->result.reset();
}

void clear_result_preview(Media& media) {
    auto slots = media.slots.lock();
    if (!slots) return;
    (*slots)->result.reset();
}

}  // namespace sablo::media
