#pragma once
// The treatment applied to faces and manual areas.

#include <optional>
#include <string_view>

namespace sablo::worker {

enum class Mode { blur, solid, pixelate };

// The mode named exactly (case-sensitive) "blur", "solid" or "pixelate"; none otherwise.
std::optional<Mode> parse_mode(std::string_view name);

// The value every sample of a "solid" treatment gets (dark grey 20, 20, 20).
inline constexpr unsigned char kSolidValue = 20;

}  // namespace sablo::worker
