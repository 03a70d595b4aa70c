#pragma once
// The default window icon: the 32 x 32 picture of the icon set as RGBA bytes (4096), made by
// the build from icons/32x32.png.

#include <cstdint>
#include <span>

namespace sablo::shell {

std::span<const std::uint8_t> window_icon_rgba();

}  // namespace sablo::shell
