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

// The screen edge a tray sits on.
enum class TrayEdge { Top, Bottom, Left, Right };

// The edge of the tray holding `icon`: the side of `available` (the screen without its
// panels) that the icon lies beyond, else the nearest edge of `full`; a horizontal edge
// wins a tie, as horizontal panels are the usual ones.
TrayEdge tray_edge(Rect icon, Rect available, Rect full);

// Where the popover goes: horizontally centred on the tray icon and directly below it (or
// directly above it when the tray sits at the bottom of the screen); on a vertical panel at
// the left or right edge, beside the icon, level with its top; then moved inside the
// available area `screen`. `full` is the whole screen (the available area when absent).
// Without a reported icon rectangle the pointer position of the click stands in.
Point tray_centre_position(std::optional<Rect> tray_icon, Point pointer, Size window, Rect screen,
                           std::optional<Rect> full = std::nullopt);

}  // namespace app_lib::shell
