#include "shell/positioning.hpp"

#include <algorithm>

namespace app_lib::shell {
namespace {

int keep_inside(int start, int length, int area_start, int area_length) {
    // A window larger than the area keeps its start at the area's start.
    return std::max(area_start, std::min(start, area_start + area_length - length));
}

}  // namespace

Point tray_centre_position(std::optional<Rect> tray_icon, Point pointer, Size window, Rect screen) {
    const Rect anchor =
        (tray_icon && !tray_icon->empty()) ? *tray_icon : Rect{pointer.x, pointer.y, 1, 1};
    const int centre_x = anchor.x + anchor.width / 2;
    int x = centre_x - window.width / 2;
    int y = anchor.y + anchor.height;
    if (y + window.height > screen.y + screen.height && anchor.y - window.height >= screen.y) {
        y = anchor.y - window.height;
    }
    x = keep_inside(x, window.width, screen.x, screen.width);
    y = keep_inside(y, window.height, screen.y, screen.height);
    return {x, y};
}

}  // namespace app_lib::shell
