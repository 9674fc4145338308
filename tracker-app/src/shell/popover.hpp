#pragma once

#include "shell/positioning.hpp"

namespace app_lib::shell {

class AppWindow;
class Shell;

// Makes the hidden popover window "main" (frameless, transparent, always on top, out of the
// task bar) and attaches its focus-loss handler and the follower of its placement, which
// checks it at its first expose and at every move the window system reports. It is made once
// and only shown and hidden.
AppWindow& create_popover(Shell& shell);

// Moves the popover's top-left corner to `at` (logical points) and, while it is on screen,
// makes sure the window system really shows it there.
void place_popover(Shell& shell, AppWindow& popover, Point at);

// Checks with the window system that the visible popover is where `place_popover` last put
// it, and moves it there through the window system when it is not (a window manager may
// place it itself when it maps it, or later; the toolkit would then take a move to the same
// spot as done). A placement is moved back a few times at most. Whether it was moved.
bool correct_popover_placement(Shell& shell, AppWindow& popover);

// The focus-change handler of the popover: hides it when another application came to the
// front, unless screenshot mode is on. When the window system names no front application,
// it is asked again for up to a second (the focus may still be on its way to another window
// of this application) before the popover is hidden all the same.
void on_popover_focus_change(Shell& shell, AppWindow& popover, bool focused);

}  // namespace app_lib::shell
