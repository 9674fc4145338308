// This app's windows, placed in sway's logical layout, turned into the pixels of a picture
// of the output at whatever scale the picture has.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/wayland/layout_mask.hpp"

namespace app_lib::native::wayland {
namespace {

TEST(NativeLayoutMask, CoversTheWindowAtTheRealScaleWithAPixelToSpare) {
    struct Case {
        std::string name;
        OwnLayout own;
        std::uint32_t width;
        std::uint32_t height;
        // The window's exact place in the picture: the mask covers it and reaches at most
        // two pixels beyond it.
        std::int64_t x0, y0, x1, y1;
    };
    const LayoutRect window{100, 100, 300, 200};
    const std::vector<Case> cases = {
        {"scale 1", {{window}, 1280, 720}, 1280, 720, 100, 100, 400, 300},
        {"scale 1.5", {{window}, 1280, 720}, 1920, 1080, 150, 150, 600, 450},
        {"scale 2", {{window}, 1280, 720}, 2560, 1440, 200, 200, 800, 600},
        // 1280x720 at 1.5 is laid out as 853x480: the axes disagree by a rounding.
        {"scale 1.5, rounded layout", {{window}, 853, 480}, 1280, 720, 150, 150, 601, 451},
        {"scale 1.25, whole output",
         {{{0, 0, 1536, 864}}, 1536, 864},
         1920,
         1080,
         0,
         0,
         1920,
         1080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mask = mask_in_picture(c.own, c.width, c.height);
        ASSERT_TRUE(mask.has_value());
        ASSERT_EQ(mask->size(), 1u);
        const PixelRect& r = mask->front();
        EXPECT_LE(r.x, c.x0);
        EXPECT_LE(r.y, c.y0);
        EXPECT_GE(r.x + r.width, c.x1);
        EXPECT_GE(r.y + r.height, c.y1);
        EXPECT_GE(r.x, c.x0 - 2);
        EXPECT_GE(r.y, c.y0 - 2);
        EXPECT_LE(r.x + r.width, c.x1 + 2);
        EXPECT_LE(r.y + r.height, c.y1 + 2);
    }
}

TEST(NativeLayoutMask, APictureThatIsNotOfTheOutputIsRefusedOnlyWithSomethingToMask) {
    struct Case {
        std::string name;
        OwnLayout own;
        std::uint32_t width;
        std::uint32_t height;
        bool refused;
    };
    const LayoutRect window{10, 10, 50, 50};
    const std::vector<Case> cases = {
        // A picture of two outputs side by side, as a portal may give.
        {"two outputs wide", {{window}, 1280, 720}, 2560, 720, true},
        {"another output's shape", {{window}, 1280, 720}, 1280, 1024, true},
        {"no layout size", {{window}, 0, 720}, 1280, 720, true},
        {"an empty picture", {{window}, 1280, 720}, 0, 0, true},
        {"nothing to mask", {{}, 1280, 720}, 2560, 720, false},
        {"nothing to mask, no layout", {{}, 0, 0}, 1280, 720, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mask = mask_in_picture(c.own, c.width, c.height);
        EXPECT_EQ(!mask.has_value(), c.refused);
        if (mask) {
            EXPECT_TRUE(mask->empty());
        }
    }
}

}  // namespace
}  // namespace app_lib::native::wayland
