#pragma once

namespace app_lib::shell {

class AppWindow;
class Shell;

// Makes the hidden popover window "main" (frameless, transparent, always on top, out of the
// task bar) and attaches its focus-loss handler. It is made once and only shown and hidden.
AppWindow& create_popover(Shell& shell);

// The focus-change handler of the popover: hides it when another application came to the
// front, unless screenshot mode is on.
void on_popover_focus_change(Shell& shell, AppWindow& popover, bool focused);

}  // namespace app_lib::shell
