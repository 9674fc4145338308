#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/positioning.hpp"
#include "shell/window.hpp"
#include "tracker_core/result.hpp"

namespace app_lib::shell {

class CommandRegistry;
class Executor;
class TrayIcon;

// The window system's own view of where a window is, and a move made through it (physical
// pixels): the toolkit's bookkeeping can be wrong after a window manager placed a window
// itself while mapping it.
struct NativePlacement {
    std::function<std::optional<Point>(WId window)> origin;
    std::function<void(WId window, Point at)> move;
};

// The application's windows by label, the events sent to their pages, URL opening and the
// screenshot-mode switch of the tray menu. Windows are made and used on the main thread;
// emit_event and set_screenshot_mode may be called from any thread.
class Shell {
  public:
    using UrlOpener = std::function<bool(const QUrl&)>;

    Shell(const CommandRegistry& commands, Executor& executor);
    ~Shell();

    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    AppWindow* window(std::string_view label) const;
    // Makes a window; a window of the same label must not exist.
    AppWindow* create_window(const WindowSpec& spec);

    // Sends the event to the page of every open window.
    void emit_event(const std::string& name, const nlohmann::ordered_json& payload = nullptr);

    // Opens an http or https URL with the system's default handler.
    tracker_core::Status<std::string> open_url(std::string_view url);
    void set_url_opener(UrlOpener opener) { url_opener_ = std::move(opener); }

    // Called for every window made, before it is shown (the capture exclusion goes here).
    void set_window_created_hook(std::function<void(AppWindow&)> hook) {
        window_created_ = std::move(hook);
    }

    // Whether another application is in front: false when focus went to one of our own
    // windows, nothing when it cannot be told.
    std::optional<bool> another_app_is_frontmost() const;
    void set_frontmost_query(std::function<std::optional<bool>()> query) {
        frontmost_query_ = std::move(query);
    }

    bool screenshot_mode() const { return screenshot_mode_.load(); }
    void set_screenshot_mode(bool on);
    void set_screenshot_mode_hook(std::function<void(bool)> hook) {
        screenshot_mode_hook_ = std::move(hook);
    }

    const NativePlacement& native_placement() const { return native_placement_; }
    void set_native_placement(NativePlacement placement) {
        native_placement_ = std::move(placement);
    }

    // Whether a compositing manager runs, told to every window's page (main thread).
    bool composited() const { return composited_; }
    void set_composited(bool composited);

    // Gives back memory the process holds only for showing its windows; run on the
    // background executor once no window has been on screen for a while: a few seconds
    // after a window is hidden or closed (the popover put away, a toast gone).
    void set_memory_trim(std::function<void()> trim) { memory_trim_ = std::move(trim); }
    // Starts the trim `delay_ms` from now if no window is on screen then (main thread).
    void trim_memory_when_idle(int delay_ms);

    // A parent for objects that must end with the shell, before its windows (the tray).
    QObject* owner() { return &owner_; }

    // Tray icons by identifier ("main").
    void add_tray(std::string id, TrayIcon* tray);
    TrayIcon* tray(std::string_view id) const;

    const CommandRegistry& commands() const { return commands_; }
    Executor& executor() { return executor_; }

  private:
    void deliver(const QString& name, const QString& payload);

    const CommandRegistry& commands_;
    Executor& executor_;
    std::map<std::string, QPointer<AppWindow>, std::less<>> windows_;
    mutable std::mutex trays_mutex_;
    std::map<std::string, TrayIcon*, std::less<>> trays_;
    UrlOpener url_opener_;
    std::function<void(AppWindow&)> window_created_;
    std::function<std::optional<bool>()> frontmost_query_;
    std::atomic<bool> screenshot_mode_{false};
    std::function<void(bool)> screenshot_mode_hook_;
    bool composited_ = true;
    NativePlacement native_placement_;
    std::function<void()> memory_trim_;
    QObject owner_;
};

}  // namespace app_lib::shell
