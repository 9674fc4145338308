#pragma once

#include <optional>

namespace app_lib::shell {

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
};

struct Size {
    int width = 0;
    int height = 0;
};

// Where the popover goes: horizontally centred on the tray icon and directly below it (or
// directly above it when the tray sits at the bottom of the screen), then moved inside the
// screen. Without a reported icon rectangle the pointer position of the click stands in.
Point tray_centre_position(std::optional<Rect> tray_icon, Point pointer, Size window, Rect screen);

}  // namespace app_lib::shell
