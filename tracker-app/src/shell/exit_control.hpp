#pragma once

#include <QObject>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

class QSocketNotifier;

namespace app_lib::shell {

class Executor;

// The exit path. The first request to quit (the tray's Quit, QCoreApplication::quit(),
// SIGTERM, SIGINT) is refused while the registered shutdown task runs, for at most
// `limit`; then the application exits with code 0. A request made meanwhile passes.
class ExitControl : public QObject {
    Q_OBJECT

  public:
    explicit ExitControl(Executor& executor,
                         std::chrono::milliseconds limit = std::chrono::seconds(5),
                         QObject* parent = nullptr);
    ~ExitControl() override;

    // The work to finish before exit (stopping a running session); replaces the previous.
    void set_shutdown_task(std::function<void()> task);

    // SIGTERM and SIGINT become exit requests, through a self-pipe read on the main thread.
    void install_signal_handlers();

    // True once the shutdown task has returned (or when none was ever started).
    bool shutdown_settled() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void begin_shutdown();

    Executor& executor_;
    std::chrono::milliseconds limit_;
    std::mutex task_mutex_;
    std::function<void()> task_;
    std::atomic<bool> exit_in_progress_{false};
    std::atomic<bool> task_running_{false};
    std::jthread task_thread_;
    QSocketNotifier* signal_notifier_ = nullptr;
};

}  // namespace app_lib::shell
