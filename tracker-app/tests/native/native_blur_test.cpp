// The screenshot blur: no edge of text survives in either image, while the layout of the
// screen (a dark window beside a light one) still shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture_checks.hpp"
#include "native/blur.hpp"
#include "native/screenshot.hpp"

namespace app_lib::native {
namespace {

using app_test::decode;
using app_test::Decoded;

constexpr std::uint32_t kWidth = 960;
constexpr std::uint32_t kHeight = 540;

// A text screen: a dark editor on the left with light text, a light page on the right with
// dark text. Each "glyph" is 6 by 10 pixels of one-pixel strokes; lines are 16 pixels apart.
RgbaImage text_screen() {
    RgbaImage image{kWidth, kHeight, std::vector<std::uint8_t>(kWidth * kHeight * 4, 255),
                    PixelOrder::rgba};
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const bool left = x < kWidth / 2;
            const std::uint32_t gx = x % 8;
            const std::uint32_t gy = y % 16;
            const bool in_line = gy < 10 && gx < 6;
            const bool stroke =
                in_line && (gx == 0 || gx == 4 || gy == 0 || gy == 5 || (gx + gy + x / 8) % 5 == 0);
            const std::uint8_t ground = left ? 30 : 235;
            const std::uint8_t ink = left ? 220 : 20;
            std::uint8_t* p = &image.pixels[(std::size_t{y} * kWidth + x) * 4];
            p[0] = p[1] = p[2] = stroke ? ink : ground;
        }
    }
    return image;
}

int luma(const Decoded& image, int x, int y) {
    const auto p = image.pixel(x, y);
    return (p[0] + p[1] + p[2]) / 3;
}

// The largest step between neighbouring pixels inside one half, away from where the halves
// meet: a text edge is a step of about 200.
int largest_step(const Decoded& image) {
    const int margin = image.width / 12;
    int largest = 0;
    for (int y = 0; y + 1 < image.height; ++y) {
        for (int x = 0; x + 1 < image.width; ++x) {
            if (std::abs(x - image.width / 2) < margin)
                continue;
            const int here = luma(image, x, y);
            largest = std::max({largest, std::abs(luma(image, x + 1, y) - here),
                                std::abs(luma(image, x, y + 1) - here)});
        }
    }
    return largest;
}

int mean_luma(const Decoded& image, int x0, int x1) {
    long sum = 0;
    long count = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = x0; x < x1; ++x) {
            sum += luma(image, x, y);
            ++count;
        }
    }
    return static_cast<int>(sum / count);
}

TEST(NativeBlur, NoTextEdgeSurvivesWhileTheLayoutStays) {
    const RgbaImage screen = text_screen();
    struct Case {
        bool blur;
        int smallest_step;  // the largest step is at least this
        int largest_step;   // and at most this
    };
    for (const Case& c : {Case{false, 100, 255}, Case{true, 0, 12}}) {
        SCOPED_TRACE(c.blur ? "blurred" : "sharp");
        auto capture = encode_capture(screen, "title", c.blur);
        ASSERT_TRUE(capture);
        EXPECT_EQ(capture->blurred, c.blur);
        app_test::keep_image(std::string("text-screen-") + (c.blur ? "blurred" : "sharp") + ".webp",
                             capture->screenshot_webp);
        for (const auto* bytes : {&capture->screenshot_webp, &capture->thumbnail_webp}) {
            const Decoded image = decode(*bytes);
            const int step = largest_step(image);
            EXPECT_GE(step, c.smallest_step);
            EXPECT_LE(step, c.largest_step);
            // The dark window and the light one are still told apart.
            EXPECT_LT(mean_luma(image, 0, image.width / 3), 110);
            EXPECT_GT(mean_luma(image, image.width * 2 / 3, image.width), 160);
        }
    }
}

TEST(NativeBlur, KeepsFlatColourAndThePixelOrder) {
    RgbaImage flat{40, 30, {}, PixelOrder::bgrx};
    for (int i = 0; i < 40 * 30; ++i)
        flat.pixels.insert(flat.pixels.end(), {10, 120, 250, 255});
    const RgbaImage before = flat;
    blur_strongly(flat, blur_radius(flat.width));
    EXPECT_EQ(flat.pixels, before.pixels);
    EXPECT_EQ(flat.order, PixelOrder::bgrx);
}

TEST(NativeBlur, RadiusGrowsWithTheWidth) {
    EXPECT_EQ(blur_radius(320), 2u);
    EXPECT_EQ(blur_radius(1686), 10u);
    EXPECT_EQ(blur_radius(0), 2u);
}

}  // namespace
}  // namespace app_lib::native
