#include <gtest/gtest.h>

#include <vector>

#include "shell/tint.hpp"

namespace app_lib::shell {
namespace {

TEST(TrackingTint, MapsLuminanceOntoBrandGreenAndKeepsAlpha) {
    struct Case {
        Rgba in;
        Rgba out;
    };
    const Case cases[] = {
        {{0, 0, 0, 128}, {23, 166, 115, 128}},         // black becomes #17A673
        {{255, 255, 255, 255}, {255, 255, 255, 255}},  // white stays white
        {{0, 0, 0, 0}, {23, 166, 115, 0}},             // transparency untouched
        // L = 0.299 * 255 / 255: red 232 * 0.299 + 23 = 92.37, green 192.61, blue 156.86.
        {{255, 0, 0, 200}, {92, 193, 157, 200}},
        // L = 128 / 255: 139.45 -> 139, 210.67 -> 211, 185.27 -> 185.
        {{128, 128, 128, 7}, {139, 211, 185, 7}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tracking_tint(c.in), c.out)
            << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]);
    }
}

TEST(TrackingTint, RecoloursEveryPixelOfAnRgbaBuffer) {
    std::vector<std::uint8_t> pixels = {0, 0, 0, 128, 255, 255, 255, 255, 0, 0, 0, 0};
    apply_tracking_tint(pixels);
    EXPECT_EQ(pixels,
              (std::vector<std::uint8_t>{23, 166, 115, 128, 255, 255, 255, 255, 23, 166, 115, 0}));
}

}  // namespace
}  // namespace app_lib::shell
