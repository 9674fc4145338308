/*
 * Checks pure placement arithmetic for the popover and the short memory of its automatic hiding.
 * Positions are computed from plain rectangles and hiding from time points passed in, so no
 * window, screen or sleep is needed. The hiding mark is shared state that outlives a call, so the
 * order of those checks matters.
 */
#include <gtest/gtest.h>

#include "shell/auto_hide.hpp"
#include "shell/positioning.hpp"

namespace app_lib::shell {

// Kept outside the unnamed namespace so that GoogleTest finds it by argument-dependent lookup and
// prints coordinates when a check fails.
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
    // In the first case the icon's centre is 600 + 12 = 612, less half the width, 176, gives 436.
    // At the right edge 1092 is cut to 1280 - 352 = 928. Under a bottom bar there is no room, so
    // the popover goes above: 776 - 420 = 356.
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

// On a vertical panel the popover opens beside the icon, level with its top, so a second
// click on the icon reaches the icon and not the popover.
TEST(PopoverPosition, OpensBesideTheIconOnAVerticalPanel) {
    const Rect full{0, 0, 1280, 800};
    const Size popover{352, 420};
    struct Case {
        const char* what;
        Rect icon;
        Rect available;
        Point expected;
    };
    // Beside a left panel x is the icon's right edge, 0 + 24; beside a right one it is 1256 - 352
    // = 904. The low icon's 700 is raised to 800 - 420 = 380.
    const Case cases[] = {
        {"left panel with a strut", {0, 300, 24, 24}, {24, 0, 1256, 800}, {24, 300}},
        {"right panel with a strut", {1256, 300, 24, 24}, {0, 0, 1256, 800}, {904, 300}},
        {"right panel, low icon: kept on screen",
         {1256, 700, 24, 24},
         {0, 0, 1256, 800},
         {904, 380}},
        {"left panel without a strut: the nearest edge", {2, 200, 20, 20}, full, {22, 200}},
        {"right panel without a strut", {1258, 200, 20, 20}, full, {906, 200}},
        {"top bar with a strut", {1256, 0, 24, 24}, {0, 24, 1280, 776}, {928, 24}},
    };
    for (const auto& c : cases) {
        const Point at = tray_centre_position(c.icon, {}, popover, c.available, full);
        EXPECT_EQ(at, c.expected) << c.what;
        // Strict comparisons let the two rectangles share an edge: a popover at x 24 does not
        // cover an icon that ends at 24.
        const bool covers_icon =
            at.x < c.icon.x + c.icon.width && c.icon.x < at.x + popover.width &&
            at.y < c.icon.y + c.icon.height && c.icon.y < at.y + popover.height;
        EXPECT_FALSE(covers_icon) << c.what;
    }
}

TEST(PopoverPosition, UsesTheScreenItIsGivenAndTheScreenStartForAnOversizedWindow) {
    // The screen's origin is not zero, so the right limit is 1280 + 800 - 352 = 1728.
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
    // 1 ms is well inside the window, so only a cleared mark can give false here.
    EXPECT_FALSE(consume_auto_hidden_at(t0 + 1ms));  // emptied even by a late click
}

}  // namespace
}  // namespace app_lib::shell
