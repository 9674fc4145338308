#include "native/blur.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace app_lib::native {
namespace {

constexpr int kPasses = 3;
// One box radius per this many pixels of width, and never less than this.
constexpr std::uint32_t kWidthPerRadius = 160;
constexpr std::uint32_t kSmallestRadius = 2;

// One box pass over `count` pixels that lie `step` bytes apart from `first`, the edge pixels
// repeated beyond the ends; `line` holds a copy of the pixels being read.
void box_pass(std::uint8_t* first, std::size_t count, std::size_t step, std::uint32_t radius,
              std::vector<std::uint8_t>& line) {
    line.resize(count * 4);
    for (std::size_t i = 0; i < count; ++i)
        std::copy_n(first + i * step, 4, line.begin() + static_cast<std::ptrdiff_t>(i * 4));
    const auto at = [&](std::ptrdiff_t i, int c) {
        const auto clamped =
            std::clamp<std::ptrdiff_t>(i, 0, static_cast<std::ptrdiff_t>(count) - 1);
        return std::uint32_t{
            line[static_cast<std::size_t>(clamped) * 4 + static_cast<std::size_t>(c)]};
    };
    const auto r = static_cast<std::ptrdiff_t>(radius);
    const std::uint32_t window = 2 * radius + 1;
    for (int c = 0; c < 4; ++c) {
        std::uint32_t sum = 0;
        for (std::ptrdiff_t i = -r; i <= r; ++i)
            sum += at(i, c);
        for (std::size_t i = 0; i < count; ++i) {
            first[i * step + static_cast<std::size_t>(c)] =
                static_cast<std::uint8_t>((sum + window / 2) / window);
            const auto next = static_cast<std::ptrdiff_t>(i);
            sum += at(next + r + 1, c);
            sum -= at(next - r, c);
        }
    }
}

}  // namespace

std::uint32_t blur_radius(std::uint32_t width) {
    return std::max(kSmallestRadius, width / kWidthPerRadius);
}

void blur_strongly(RgbaImage& image, std::uint32_t radius) {
    const std::size_t width = image.width;
    const std::size_t height = image.height;
    if (width == 0 || height == 0 || radius == 0 || image.pixels.size() < width * height * 4)
        return;
    std::vector<std::uint8_t> line;
    for (int pass = 0; pass < kPasses; ++pass) {
        for (std::size_t y = 0; y < height; ++y)
            box_pass(image.pixels.data() + y * width * 4, width, 4, radius, line);
        for (std::size_t x = 0; x < width; ++x)
            box_pass(image.pixels.data() + x * 4, height, width * 4, radius, line);
    }
}

}  // namespace app_lib::native
