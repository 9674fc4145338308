#include "shell/popover.hpp"

#include "shell/auto_hide.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"
#include "tracker_core/logging.hpp"

namespace app_lib::shell {

AppWindow& create_popover(Shell& shell) {
    WindowSpec spec;
    spec.label = "main";
    spec.page = QStringLiteral("index.html");
    spec.title = QStringLiteral("Quorvel App");
    spec.size = QSize(352, 420);
    spec.resizable = false;
    spec.decorated = false;
    spec.transparent = true;
    spec.always_on_top = true;
    spec.skip_taskbar = true;
    spec.visible = false;
    AppWindow* popover = shell.create_window(spec);
    popover->on_focus_change = [&shell, popover](bool focused) {
        on_popover_focus_change(shell, *popover, focused);
    };
    return *popover;
}

void on_popover_focus_change(Shell& shell, AppWindow& popover, bool focused) {
    const auto log = tracker_core::logger("app_lib");
    const bool visible = popover.isVisible();
    log->info("window focus event: focused={} visible={}", focused, visible);
    if (focused || !visible || shell.screenshot_mode())
        return;
    const std::optional<bool> other_in_front = shell.another_app_is_frontmost();
    if (other_in_front && !*other_in_front) {
        log->info("focus lost but we are still frontmost (overlay); popover kept open");
        return;
    }
    if (!other_in_front)
        log->warn("could not read the frontmost app; dismissing as before");
    popover.hide();
    mark_auto_hidden();
    log->info("popover dismissed on focus loss");
}

}  // namespace app_lib::shell
