/*
 * Works out where the popover's top-left corner goes, as plain integer geometry without stored
 * state or window-system calls. The tray's edge is found first from the icon and the two screen
 * rectangles; it decides whether the window goes beside, below or above the icon, and each axis is
 * then clamped to the available area.
 */
#include "shell/positioning.hpp"

#include <algorithm>

namespace app_lib::shell {
namespace {

int keep_inside(int start, int length, int area_start, int area_length) {
    // A window larger than the area keeps its start at the area's start.
    return std::max(area_start, std::min(start, area_start + area_length - length));
}

}  // namespace

TrayEdge tray_edge(Rect icon, Rect available, Rect full) {
    if (icon.x + icon.width <= available.x)
        return TrayEdge::Left;
    if (icon.x >= available.x + available.width)
        return TrayEdge::Right;
    if (icon.y + icon.height <= available.y)
        return TrayEdge::Top;
    if (icon.y >= available.y + available.height)
        return TrayEdge::Bottom;
    const int centre_x = icon.x + icon.width / 2;
    const int centre_y = icon.y + icon.height / 2;
    const int to_left = centre_x - full.x;
    const int to_right = full.x + full.width - centre_x;
    const int to_top = centre_y - full.y;
    const int to_bottom = full.y + full.height - centre_y;
    const int horizontal = std::min(to_top, to_bottom);
    // The strict comparison gives a corner tie to the horizontal edge: an icon centred 20 from the
    // right and 20 from the bottom yields Bottom.
    if (std::min(to_left, to_right) < horizontal)
        return to_left <= to_right ? TrayEdge::Left : TrayEdge::Right;
    return to_top <= to_bottom ? TrayEdge::Top : TrayEdge::Bottom;
}

Point tray_centre_position(std::optional<Rect> tray_icon, Point pointer, Size window, Rect screen,
                           std::optional<Rect> full) {
    const Rect anchor =
        (tray_icon && !tray_icon->empty()) ? *tray_icon : Rect{pointer.x, pointer.y, 1, 1};
    int x = 0;
    int y = 0;
    switch (tray_edge(anchor, screen, full.value_or(screen))) {
        case TrayEdge::Left:
            x = anchor.x + anchor.width;
            y = anchor.y;
            break;
        case TrayEdge::Right:
            x = anchor.x - window.width;
            y = anchor.y;
            break;
        case TrayEdge::Top:
        case TrayEdge::Bottom:
            x = anchor.x + anchor.width / 2 - window.width / 2;
            y = anchor.y + anchor.height;
            // Flips above only when the window fits there: with a screen 1040 high from 0, an icon
            // at y 1040 and a window 600 high, y becomes 440. Otherwise it stays below and the
            // clamp pulls it up.
            if (y + window.height > screen.y + screen.height &&
                anchor.y - window.height >= screen.y) {
                y = anchor.y - window.height;
            }
            break;
    }
    x = keep_inside(x, window.width, screen.x, screen.width);
    y = keep_inside(y, window.height, screen.y, screen.height);
    return {x, y};
}

}  // namespace app_lib::shell
