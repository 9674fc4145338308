#pragma once

#include <cstdint>

#include "native/capture_platform.hpp"

namespace app_lib::native {

// Box radius, in pixels, of the screenshot blur for an image this wide: text of any size a
// screen shows is gone, while windows, panels and their colours stay recognisable.
std::uint32_t blur_radius(std::uint32_t width);

// Blurs the image in place with three box passes along each axis (close to a Gaussian of
// about `radius` pixels), every channel alike, so either pixel order works.
void blur_strongly(RgbaImage& image, std::uint32_t radius);

}  // namespace app_lib::native
