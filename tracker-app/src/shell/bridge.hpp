#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <string>

namespace app_lib::shell {

class CommandRegistry;
class Executor;

// The object one window publishes on its web channel as "quorvelBridge". ui/bridge.js wraps
// it: invoke() answers through commandFinished with the caller's id, events arrive through
// eventEmitted. Payloads cross as JSON text (page_json). Every call is answered exactly once,
// whatever its command throws, and an asynchronous call also when it never ran.
class Bridge : public QObject {
    Q_OBJECT
    // Whether a compositing manager draws the window's transparent parts; without one the
    // page fills its window edge to edge.
    Q_PROPERTY(bool composited READ composited NOTIFY compositedChanged)

  public:
    using ResizeWindow = std::function<void(int width, int height)>;

    Bridge(const CommandRegistry& commands, Executor& executor, ResizeWindow resize,
           QObject* parent = nullptr);

    Q_INVOKABLE void invoke(int id, const QString& command, const QString& args);
    Q_INVOKABLE void setWindowSize(int width, int height);

    // Sends one event to this window's page. While the window is off screen, an event that
    // only restates the application's current state ("sync-status") is held instead, a
    // newer one replacing it, and sent as the window is shown: a hidden page is not woken
    // for what it would show nobody.
    void deliver_event(const QString& name, const QString& payload);
    // Whether the window is on screen; going on screen first sends what was held.
    void set_on_screen(bool on_screen);

    bool composited() const { return composited_; }
    void set_composited(bool composited);

  Q_SIGNALS:
    void commandFinished(int id, bool ok, const QString& payload);
    void eventEmitted(const QString& name, const QString& payload);
    void compositedChanged(bool composited);

  private:
    void dispatch(int id, const std::string& name, const QString& args);

    const CommandRegistry& commands_;
    Executor& executor_;
    ResizeWindow resize_;
    bool composited_ = true;
    bool on_screen_ = false;
    std::optional<QString> held_status_;  // the newest "sync-status" held while off screen
};

}  // namespace app_lib::shell
