#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tracker_core/model.hpp"

namespace app_lib::shell {
class AppWindow;
class Shell;
}  // namespace app_lib::shell

namespace app_lib::screenshot_toast {

// The notice shown for five seconds after each screenshot decision.
enum class NoticeKind { Taken, Withheld, Postponed };

struct Notice {
    std::string title;
    std::string subtitle;
    std::string tone;  // "ok" or "muted"
    int height = 0;    // logical points

    bool operator==(const Notice&) const = default;
};

// The notice of `kind`. `app_label` names the application in front for the postponed notice,
// shortened to a width of 32 (1 per ASCII character, 2 per other character) or cut to 30 plus
// "…". For the withheld notice it is the capture's withheld label, which picks the subtitle's
// reason: an app that could not be identified, an exclusion list that could not be read, or
// the named excluded app; an empty or placeholder label gives the general reason.
Notice notice_for(NoticeKind kind, std::string_view app_label = {});

// "toast.html?title={}&sub={}&tone={}" with title and subtitle percent-encoded.
std::string page_path(const Notice& notice);

// The primary display as the window system reports it: its origin in logical points, its
// width in physical pixels and its scale factor.
struct PrimaryDisplay {
    int x = 0;
    int y = 0;
    int physical_width = 0;
    double scale_factor = 1.0;
};

struct ToastPosition {
    int x = 0;
    int y = 0;

    bool operator==(const ToastPosition&) const = default;
};

inline constexpr int kToastWidth = 272;
inline constexpr char kToastLabel[] = "screenshot-toast";

// 16 points from the top and right edges of the primary display; (800, 16) when it is unknown.
ToastPosition toast_position(const std::optional<PrimaryDisplay>& display);

// What the toast needs from the application: the shell (windows, executor, main thread), the
// screenshot-mode flag, and the capture exclusion applied to a new window while it is off.
struct ToastHost {
    shell::Shell* shell = nullptr;
    std::function<bool()> screenshot_mode_on;
    std::function<void(shell::AppWindow&)> exclude_from_capture;
    // On the main thread with the toast's place, just before its window is shown: where the
    // window manager must be told how to place a window before it maps (sway).
    std::function<void(ToastPosition)> before_show;
    // The label of the latest withheld capture, for the withheld notice's reason.
    std::function<std::optional<std::string>()> last_withheld_label;
};

// Shows the taken or withheld notice for a block just settled; nothing when its capture failed.
void maybe_show_toast(const ToastHost& host, const tracker_core::FinalizedBlock& block);

// Shows the postponed notice for the application in front.
void show_postponed(const ToastHost& host, std::string_view app_label);

// Plays the sound and shows `notice` in the toast window, replacing a toast still on screen;
// the window closes itself after 5 seconds. May be called from any thread; every failure is
// absorbed.
void show(const ToastHost& host, const Notice& notice);

// Starts the desktop's "camera-shutter" sound without waiting for it; false when no player
// could be started.
bool play_camera_shutter();

}  // namespace app_lib::screenshot_toast
