#include "native/wayland/layout_mask.hpp"

#include <algorithm>
#include <cmath>

namespace app_lib::native::wayland {

std::optional<std::vector<PixelRect>> mask_in_picture(const OwnLayout& own, std::uint32_t width,
                                                      std::uint32_t height) {
    if (own.rects.empty())
        return std::vector<PixelRect>{};
    if (own.width <= 0 || own.height <= 0 || width == 0 || height == 0)
        return std::nullopt;
    const double sx = static_cast<double>(width) / static_cast<double>(own.width);
    const double sy = static_cast<double>(height) / static_cast<double>(own.height);
    const double factor = std::max(sx, sy);
    if (std::abs(sx - sy) > kScaleTolerance * factor)
        return std::nullopt;
    std::vector<PixelRect> pixels;
    for (const LayoutRect& r : own.rects) {
        const auto x0 =
            static_cast<std::int64_t>(std::floor(static_cast<double>(r.x) * factor)) - 1;
        const auto y0 =
            static_cast<std::int64_t>(std::floor(static_cast<double>(r.y) * factor)) - 1;
        const auto x1 =
            static_cast<std::int64_t>(std::ceil(static_cast<double>(r.x + r.width) * factor)) + 1;
        const auto y1 =
            static_cast<std::int64_t>(std::ceil(static_cast<double>(r.y + r.height) * factor)) + 1;
        pixels.push_back(PixelRect{x0, y0, x1 - x0, y1 - y0});
    }
    return pixels;
}

}  // namespace app_lib::native::wayland
