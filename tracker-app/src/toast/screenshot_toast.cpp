#include "toast/screenshot_toast.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/executor.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"
#include "tracker_core/capture.hpp"
#include "tracker_core/logging.hpp"
#include "tracker_core/session.hpp"
#include "tracker_core/text.hpp"

extern char** environ;

namespace app_lib::screenshot_toast {
namespace {

using namespace std::chrono_literals;

constexpr auto kLifetime = 5s;
constexpr int kMargin = 16;
constexpr ToastPosition kFallbackPosition{800, kMargin};
constexpr int kWholeLabelWidth = 32;
constexpr int kCutLabelWidth = 30;

int width_of(char32_t code) {
    return code < 0x80 ? 1 : 2;
}

// The label whole when its width is at most 32, else its longest leading run of width at
// most 30 followed by "…".
std::string shortened_label(std::string_view label) {
    const std::u32string characters = tracker_core::decode_utf8_lossy(label);
    int total = 0;
    for (const char32_t c : characters)
        total += width_of(c);
    const int limit = total <= kWholeLabelWidth ? total : kCutLabelWidth;
    std::string out;
    int width = 0;
    for (const char32_t c : characters) {
        if (width + width_of(c) > limit)
            break;
        width += width_of(c);
        tracker_core::append_utf8(out, c);
    }
    if (total > kWholeLabelWidth)
        out += "\u2026";
    return out;
}

std::optional<PrimaryDisplay> primary_display() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return std::nullopt;
    const QRect geometry = screen->geometry();
    const double scale = screen->devicePixelRatio();
    return PrimaryDisplay{geometry.x(), geometry.y(),
                          static_cast<int>(std::lround(geometry.width() * scale)), scale};
}

// Lets a waiting closer go early once its window is gone or the application quits, so that
// the executor's shutdown never sits out the toast's five seconds.
class CloseWait {
  public:
    void cut_short() {
        {
            std::lock_guard lock(mutex_);
            cut_short_ = true;
        }
        ready_.notify_all();
    }
    void wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, limit, [this] { return cut_short_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    bool cut_short_ = false;
};

// A task on the executor waits out the toast's lifetime, then the main thread closes that
// very window (a newer toast may have replaced it by then).
void schedule_close(shell::Shell& shell, shell::AppWindow& window) {
    auto wait = std::make_shared<CloseWait>();
    QObject::connect(&window, &QObject::destroyed, [wait] { wait->cut_short(); });
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &window,
                     [wait] { wait->cut_short(); });
    auto target = std::make_shared<QPointer<shell::AppWindow>>(&window);
    shell.executor().spawn([wait, target] {
        wait->wait(kLifetime);
        shell::post_to_main([target] {
            if (*target)
                (*target)->close();
        });
    });
}

void keep_out_of_captures(const ToastHost& host, shell::AppWindow& window) {
    const bool screenshot_mode =
        host.screenshot_mode_on ? host.screenshot_mode_on() : host.shell->screenshot_mode();
    if (screenshot_mode) {
        tracker_core::logger("app_lib::native::screen_privacy")
            ->warn("screenshot mode: {} left capturable, so proof screenshots may include it",
                   kToastLabel);
        return;
    }
    if (host.exclude_from_capture)
        host.exclude_from_capture(window);
}

shell::WindowSpec toast_window(const Notice& notice) {
    shell::WindowSpec spec;
    spec.label = kToastLabel;
    spec.page = QString::fromStdString(page_path(notice));
    spec.title = QString::fromStdString(notice.title);
    spec.size = QSize(kToastWidth, notice.height);
    spec.resizable = false;
    spec.decorated = false;
    spec.transparent = true;
    spec.always_on_top = true;
    spec.skip_taskbar = true;
    spec.visible = false;
    return spec;
}

// On the main thread: replaces the toast on screen with a new window for `notice`.
void open_toast(const ToastHost& host, const Notice& notice) {
    shell::Shell& shell = *host.shell;
    delete shell.window(kToastLabel);
    shell::AppWindow* window = shell.create_window(toast_window(notice));
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    const ToastPosition at = toast_position(primary_display());
    window->move(at.x, at.y);
    keep_out_of_captures(host, *window);
    if (host.before_show)
        host.before_show(at);
    window->show();
    schedule_close(shell, *window);
}

bool start_detached(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return false;
    try {
        // Reaps the player when it ends; nobody waits for it.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::exception&) {
    }
    return true;
}

Notice withheld_notice(std::string_view label) {
    using tracker_core::CaptureOutcome;
    constexpr std::string_view kTail = " Your time still counts.";
    const auto notice = [&](std::string reason, int height) {
        return Notice{"Screenshot withheld", reason.append(kTail), "muted", height};
    };
    if (label == CaptureOutcome::kUnidentifiedAppLabel)
        return notice("The app in front could not be identified.", 96);
    if (label == CaptureOutcome::kUncheckedAppLabel)
        return notice("Your never-capture list could not be read.", 96);
    if (label.empty() || label == tracker_core::kPlaceholderLabel)
        return notice("An excluded app was in front.", 96);
    return notice(shortened_label(label) + " is on your never-capture list.", 110);
}

}  // namespace

Notice notice_for(NoticeKind kind, std::string_view app_label) {
    switch (kind) {
        case NoticeKind::Taken:
            return {"Screenshot taken", "Saved to your proof", "ok", 78};
        case NoticeKind::Withheld:
            return withheld_notice(app_label);
        case NoticeKind::Postponed:
            break;
    }
    return {"Screenshot postponed",
            shortened_label(app_label) +
                " is in front. Trying again in a minute. Your time still counts.",
            "muted", 110};
}

std::string page_path(const Notice& notice) {
    return "toast.html?title=" + tracker_core::percent_encode(notice.title) +
           "&sub=" + tracker_core::percent_encode(notice.subtitle) + "&tone=" + notice.tone;
}

ToastPosition toast_position(const std::optional<PrimaryDisplay>& display) {
    if (!display || display->physical_width <= 0 || !(display->scale_factor > 0.0))
        return kFallbackPosition;
    const auto logical_width =
        static_cast<int>(std::floor(display->physical_width / display->scale_factor));
    return {display->x + logical_width - kToastWidth - kMargin, display->y + kMargin};
}

void maybe_show_toast(const ToastHost& host, const tracker_core::FinalizedBlock& block) {
    if (block.block.screenshot_missing)
        return;
    if (!block.block.capture_withheld) {
        show(host, notice_for(NoticeKind::Taken));
        return;
    }
    const std::optional<std::string> label =
        host.last_withheld_label ? host.last_withheld_label() : std::nullopt;
    show(host, notice_for(NoticeKind::Withheld, label ? *label : std::string_view{}));
}

void show_postponed(const ToastHost& host, std::string_view app_label) {
    show(host, notice_for(NoticeKind::Postponed, app_label));
}

void show(const ToastHost& host, const Notice& notice) {
    play_camera_shutter();
    if (host.shell == nullptr)
        return;
    shell::post_to_main(host.shell->owner(), [host, notice] {
        try {
            open_toast(host, notice);
        } catch (const std::exception& e) {
            tracker_core::logger("app_lib::screenshot_toast")
                ->warn("could not show the toast: {}", e.what());
        } catch (...) {
            tracker_core::logger("app_lib::screenshot_toast")->warn("could not show the toast");
        }
    });
}

bool play_camera_shutter() {
    // canberra-gtk-play finds the sound in the desktop's sound theme; paplay plays the
    // freedesktop theme's file directly.
    static const std::vector<std::vector<std::string>> kPlayers = {
        {"canberra-gtk-play", "-i", "camera-shutter"},
        {"paplay", "/usr/share/sounds/freedesktop/stereo/camera-shutter.oga"},
    };
    for (const auto& player : kPlayers) {
        if (start_detached(player))
            return true;
    }
    return false;
}

}  // namespace app_lib::screenshot_toast
