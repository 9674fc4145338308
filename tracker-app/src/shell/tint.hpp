#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace app_lib::shell {

using Rgba = std::array<std::uint8_t, 4>;

// The tracking colour of one icon pixel: its luminance mapped from the brand green (black)
// to white, alpha unchanged.
Rgba tracking_tint(Rgba pixel);

// Recolours packed RGBA bytes (four per pixel) in place.
void apply_tracking_tint(std::span<std::uint8_t> rgba);

}  // namespace app_lib::shell
