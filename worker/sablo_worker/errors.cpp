/*
 * Implements the size check that triggers the megapixel refusal, and maps a treatment name to its
 * Mode.
 */
#include "errors.h"

#include "mode.h"

namespace sablo::worker {

void check_dimensions(std::int64_t width, std::int64_t height) {
    // A 3840x2160 frame is exactly kMaxPixels and is accepted.
    if (width < 1 || height < 1 || width * height > kMaxPixels ||
        std::max(width, height) > kMaxSide) {
        throw ProcessingError(
            "This build supports media up to 8.3 megapixels (including 4K video).");
    }
}

std::optional<Mode> parse_mode(std::string_view name) {
    // Matching is exact and case-sensitive; any other name gives nullopt.
    if (name == "blur") return Mode::blur;
    if (name == "solid") return Mode::solid;
    if (name == "pixelate") return Mode::pixelate;
    return std::nullopt;
}

}  // namespace sablo::worker
