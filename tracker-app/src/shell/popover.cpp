#include "shell/popover.hpp"

#include <QTimer>
#include <cmath>
#include <cstdint>

#include "shell/auto_hide.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"
#include "tracker_core/logging.hpp"

namespace app_lib::shell {
namespace {

// The start-up work is done by then; a popover never shown does not hold it mapped.
constexpr int kTrimAfterStartMs = 30000;

}  // namespace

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
    // Once mapped, the window manager has had its say: check the placement then, and once
    // more a little later for window managers that place after the first expose.
    popover->on_exposed = [&shell, popover] {
        if (popover->ordinary())
            return;  // the window manager and the user place an ordinary window
        correct_popover_placement(shell, *popover);
        QTimer::singleShot(250, popover,
                           [&shell, popover] { correct_popover_placement(shell, *popover); });
    };
    shell.trim_memory_when_idle(kTrimAfterStartMs);
    return *popover;
}

void place_popover(Shell& shell, AppWindow& popover, Point at) {
    popover.move(at.x, at.y);
    correct_popover_placement(shell, popover);
}

bool correct_popover_placement(Shell& shell, AppWindow& popover) {
    const NativePlacement& native = shell.native_placement();
    if (!popover.isVisible() || !native.origin || !native.move)
        return false;
    const qreal ratio = popover.devicePixelRatioF();
    const Point wanted{static_cast<int>(std::lround(popover.x() * ratio)),
                       static_cast<int>(std::lround(popover.y() * ratio))};
    const std::optional<Point> real = native.origin(popover.winId());
    if (!real || *real == wanted)
        return false;
    tracker_core::logger("app_lib")->info(
        "popover found at x={} y={} instead of x={} y={}; moved there", real->x, real->y, wanted.x,
        wanted.y);
    native.move(popover.winId(), wanted);
    return true;
}

namespace {

// While the window manager moves the focus (to another window of this application, say) it
// may name no active window for a moment, longer on a loaded machine. An unreadable answer is
// asked again every step for a while before it dismisses the popover.
constexpr int kSettleStepMs = 50;
constexpr int kSettleSteps = 20;

// Counts focus changes, so that a check still waiting for an earlier loss gives way.
std::uint64_t focus_changes = 0;

void decide_on_focus_loss(Shell& shell, AppWindow& popover, std::uint64_t loss, int steps_left) {
    if (loss != focus_changes || popover.isActiveWindow() || !popover.shown() ||
        shell.screenshot_mode())
        return;
    const auto log = tracker_core::logger("app_lib");
    const std::optional<bool> other_in_front = shell.another_app_is_frontmost();
    if (!other_in_front && steps_left > 0) {
        QTimer::singleShot(kSettleStepMs, &popover, [&shell, &popover, loss, steps_left] {
            decide_on_focus_loss(shell, popover, loss, steps_left - 1);
        });
        return;
    }
    if (other_in_front && !*other_in_front) {
        log->info("focus lost but we are still frontmost (overlay); popover kept open");
        return;
    }
    if (!other_in_front)
        log->warn("could not read the frontmost app; dismissing as before");
    popover.put_away();
    mark_auto_hidden();
    log->info("popover dismissed on focus loss");
}

}  // namespace

void on_popover_focus_change(Shell& shell, AppWindow& popover, bool focused) {
    const auto log = tracker_core::logger("app_lib");
    const bool visible = popover.shown();
    log->info("window focus event: focused={} visible={}", focused, visible);
    ++focus_changes;
    if (focused || !visible || shell.screenshot_mode() || popover.ordinary())
        return;
    decide_on_focus_loss(shell, popover, focus_changes, kSettleSteps);
}

}  // namespace app_lib::shell
