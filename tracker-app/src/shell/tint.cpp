#include "shell/tint.hpp"

#include <algorithm>
#include <cmath>

namespace app_lib::shell {
namespace {

std::uint8_t channel(float scale, float luminance, float offset) {
    const float value = std::round(scale * luminance + offset);  // halves away from zero
    return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
}

}  // namespace

Rgba tracking_tint(Rgba pixel) {
    const float luminance =
        (0.299f * static_cast<float>(pixel[0]) + 0.587f * static_cast<float>(pixel[1]) +
         0.114f * static_cast<float>(pixel[2])) /
        255.0f;
    return {channel(232.0f, luminance, 23.0f), channel(89.0f, luminance, 166.0f),
            channel(140.0f, luminance, 115.0f), pixel[3]};
}

void apply_tracking_tint(std::span<std::uint8_t> rgba) {
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const Rgba tinted = tracking_tint({rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]});
        std::copy(tinted.begin(), tinted.end(), rgba.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

}  // namespace app_lib::shell
