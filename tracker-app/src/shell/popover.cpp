#include "shell/popover.hpp"

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <cmath>
#include <cstdint>
#include <optional>

#include "shell/auto_hide.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"
#include "tracker_core/logging.hpp"

namespace app_lib::shell {
namespace {

// The start-up work is done by then; a popover never shown does not hold it mapped.
constexpr int kTrimAfterStartMs = 30000;

// A window manager that keeps moving the popover away is given up on after this many moves
// back, so that the two never fight for good.
constexpr int kCorrectionsPerPlacement = 8;

// Where the popover was last put (physical pixels), and how many more moves back that
// placement may make. Kept here rather than read back from the toolkit, which takes the
// window manager's placement as the window's position once it has been told of it.
struct Anchor {
    std::optional<Point> wanted;
    int corrections_left = 0;
};
Anchor anchor;

// Follows the popover's moves as the window system reports them (its ConfigureNotify, the
// window manager's synthetic ones included, reach the widget as move events), so that a
// window manager that places the window late, however late, has it put back under the icon.
class PlacementFollower final : public QObject {
  public:
    PlacementFollower(Shell& shell, AppWindow& popover)
        : QObject(&popover), shell_(shell), popover_(popover) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &popover_ && event->type() == QEvent::Move && !popover_.ordinary())
            correct_popover_placement(shell_, popover_);
        return QObject::eventFilter(watched, event);
    }

  private:
    Shell& shell_;
    AppWindow& popover_;
};

Point physical(Point logical, qreal ratio) {
    return {static_cast<int>(std::lround(logical.x * ratio)),
            static_cast<int>(std::lround(logical.y * ratio))};
}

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
    // Checked once mapped, and again at every move the window system reports after that; an
    // ordinary window (no tray) is placed by the window manager and the user.
    popover->on_exposed = [&shell, popover] {
        if (!popover->ordinary())
            correct_popover_placement(shell, *popover);
    };
    popover->installEventFilter(new PlacementFollower(shell, *popover));
    shell.trim_memory_when_idle(kTrimAfterStartMs);
    return *popover;
}

void place_popover(Shell& shell, AppWindow& popover, Point at) {
    anchor = {physical(at, popover.devicePixelRatioF()), kCorrectionsPerPlacement};
    popover.move(at.x, at.y);
    correct_popover_placement(shell, popover);
}

bool correct_popover_placement(Shell& shell, AppWindow& popover) {
    const NativePlacement& native = shell.native_placement();
    if (!popover.isVisible() || !native.origin || !native.move || !anchor.wanted ||
        anchor.corrections_left <= 0)
        return false;
    const Point wanted = *anchor.wanted;
    const std::optional<Point> real = native.origin(popover.winId());
    if (!real || *real == wanted)
        return false;
    --anchor.corrections_left;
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
