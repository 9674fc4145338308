/*
 * Checks where a popover lands relative to its tray icon, and which click is dropped just after
 * the window has hidden itself. Positions are compared for given rectangles. The auto-hide mark is
 * state kept between calls, so the order of those checks matters.
 */
#include <gtest/gtest.h>

#include "shell/auto_hide.hpp"
#include "shell/positioning.hpp"

namespace app_lib::shell {

// gtest finds this overload through the argument's type, so it has to stay outside the unnamed
// namespace below.
void PrintTo(const Point& p, std::ostream* os) {
    *os << "(" << p.x << ", " << p.y << ")";
}

namespace {

TEST(PopoverPosition, CentresBelowTheTrayIconAndStaysOnScreen) {
    const Rect screen{0, 0, 1280, 800};
    const Size popover{352, 420};
    struct Case {
        const char* what;
        std::optional<Rect> icon;
        Point pointer;
        Point expected;
    };
    // Centred x is icon x + 12 - 176: 600 gives 436, while 1256 gives 1092 and is held at 1280 -
    // 352 = 928. Below the bottom bar 800 + 420 would leave the screen, so the popover goes above
    // the icon, at 776 - 420 = 356.
    const Case cases[] = {
        {"icon in the middle of a top bar", Rect{600, 0, 24, 24}, {0, 0}, {436, 24}},
        {"icon at the right edge", Rect{1256, 0, 24, 24}, {0, 0}, {928, 24}},
        {"icon at the left edge", Rect{0, 0, 24, 24}, {0, 0}, {0, 24}},
        {"icon in a bottom bar", Rect{1000, 776, 24, 24}, {0, 0}, {836, 356}},
        {"no icon rectangle: the pointer", std::nullopt, {700, 10}, {524, 11}},
        {"an empty rectangle counts as none", Rect{5, 5, 0, 0}, {1279, 799}, {928, 379}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray_centre_position(c.icon, c.pointer, popover, screen), c.expected) << c.what;
    }
}

TEST(PopoverPosition, UsesTheScreenItIsGivenAndTheScreenStartForAnOversizedWindow) {
    // The screen spans x 1280 to 2080: the centred 1884 is held at 2080 - 352 = 1728.
    const Rect second_screen{1280, 100, 800, 600};
    EXPECT_EQ(tray_centre_position(Rect{2050, 100, 20, 20}, {}, {352, 420}, second_screen),
              (Point{1728, 120}));
    EXPECT_EQ(tray_centre_position(Rect{1300, 100, 20, 20}, {}, {1000, 900}, second_screen),
              (Point{1280, 100}));
}

TEST(AutoHide, SwallowsOnlyTheClickWithin250msAndIsConsumedOnce) {
    using namespace std::chrono_literals;
    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    EXPECT_FALSE(consume_auto_hidden_at(t0));  // never marked

    mark_auto_hidden_at(t0);
    EXPECT_TRUE(consume_auto_hidden_at(t0 + 249ms));
    EXPECT_FALSE(consume_auto_hidden_at(t0 + 249ms));  // taken out by the first click

    mark_auto_hidden_at(t0);
    EXPECT_FALSE(consume_auto_hidden_at(t0 + 250ms));
    EXPECT_FALSE(consume_auto_hidden_at(t0 + 1ms));  // emptied even by a late click
}

}  // namespace
}  // namespace app_lib::shell
