/*
 * Keeps the windows by label and passes application-wide changes on to their pages. Events from
 * other threads are posted to the main thread, because the window map has no lock; the tray map
 * has its own mutex. Windows are held through QPointer, so an entry can outlive its window and is
 * tested for null before use.
 */
#include "shell/shell.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QTimer>

#include "local/page_json.hpp"
#include "shell/bridge.hpp"
#include "shell/executor.hpp"
#include "shell/main_thread.hpp"
#include "shell/url_policy.hpp"
#include "tracker_core/logging.hpp"

namespace app_lib::shell {
namespace {

// Long enough that a quick reopening of the popover finds everything still mapped.
constexpr int kTrimAfterHideMs = 5000;

}  // namespace

Shell::Shell(const CommandRegistry& commands, Executor& executor)
    : commands_(commands),
      executor_(executor),
      url_opener_([](const QUrl& url) { return QDesktopServices::openUrl(url); }),
      frontmost_query_(
          [] { return std::optional<bool>(QApplication::activeWindow() == nullptr); }) {}

// Children of `owner_` go first, while the windows they may use still exist. The child list is
// copied because each deletion changes the original; windows already destroyed read as null, which
// `delete` ignores.
Shell::~Shell() {
    const auto children = owner_.children();
    qDeleteAll(children);
    for (auto& [label, window] : windows_)
        delete window.data();
}

AppWindow* Shell::window(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.data();
}

AppWindow* Shell::create_window(const WindowSpec& spec) {
    auto* created = new AppWindow(spec, commands_, executor_, [this](const QUrl& url) {
        if (!url_opener_(url)) {
            tracker_core::logger("app_lib::shell")
                ->warn("could not open {} in the default browser", url.toString().toStdString());
        }
    });
    // Replaces the null entry a destroyed window left behind. Overwriting a live window's entry
    // would also lose the pointer the destructor deletes it by.
    windows_.insert_or_assign(spec.label, QPointer<AppWindow>(created));
    // A new page must be told the current state here, since set_composited only reports later
    // changes.
    created->bridge().set_composited(composited_);
    created->on_hide = [this] { trim_memory_when_idle(kTrimAfterHideMs); };
    if (window_created_)
        window_created_(*created);
    if (spec.visible)
        created->show();
    return created;
}

void Shell::emit_event(const std::string& name, const nlohmann::ordered_json& payload) {
    QString event_name = QString::fromStdString(name);
    // Text that is not UTF-8 is replaced rather than thrown: an event always goes out.
    QString text = QString::fromStdString(page_json(payload));
    if (on_main_thread()) {
        deliver(event_name, text);
        return;
    }
    // The converted strings are captured by value, so the caller's payload need not outlive this
    // call.
    post_to_main(&owner_, [this, event_name, text] { deliver(event_name, text); });
}

void Shell::deliver(const QString& name, const QString& payload) {
    for (auto& [label, window] : windows_) {
        if (window)
            window->bridge().deliver_event(name, payload);
    }
}

tracker_core::Status<std::string> Shell::open_url(std::string_view text) {
    QUORVEL_TRY(url, openable_url(text));
    if (!url_opener_(url))
        return tracker_core::err(std::string("the default browser could not open the URL"));
    return tracker_core::ok_unit;
}

void Shell::set_composited(bool composited) {
    if (composited == composited_)
        return;
    composited_ = composited;
    tracker_core::logger("app_lib::shell")
        ->info("compositing manager {}", composited ? "running" : "not running");
    for (auto& [label, window] : windows_) {
        if (window)
            window->bridge().set_composited(composited);
    }
}

void Shell::trim_memory_when_idle(int delay_ms) {
    if (!memory_trim_)
        return;
    // Visibility is checked when the timer fires, not when it starts: a popover hidden at 0 s and
    // reopened at 3 s stops the trim at 5 s, and its next hide starts a new timer.
    QTimer::singleShot(delay_ms, &owner_, [this] {
        for (auto& [label, window] : windows_) {
            if (window && window->isVisible())
                return;
        }
        executor_.spawn(memory_trim_);
    });
}

std::optional<bool> Shell::another_app_is_frontmost() const {
    return frontmost_query_ ? frontmost_query_() : std::nullopt;
}

void Shell::set_screenshot_mode(bool on) {
    // Stored before the hook runs, so a hook that reads screenshot_mode() sees the new value.
    screenshot_mode_.store(on);
    if (screenshot_mode_hook_)
        screenshot_mode_hook_(on);
}

void Shell::add_tray(std::string id, TrayIcon* tray) {
    // The mutex guards the map only; the icons themselves are neither owned nor deleted here.
    std::lock_guard lock(trays_mutex_);
    trays_.insert_or_assign(std::move(id), tray);
}

TrayIcon* Shell::tray(std::string_view id) const {
    std::lock_guard lock(trays_mutex_);
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : it->second;
}

}  // namespace app_lib::shell
