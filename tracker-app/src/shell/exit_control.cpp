#include "shell/exit_control.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <future>

#include "shell/executor.hpp"
#include "shell/main_thread.hpp"
#include "tracker_core/logging.hpp"

namespace app_lib::shell {
namespace {

// [0] is written by the signal handler, [1] read on the main thread.
int SIGNAL_PIPE[2] = {-1, -1};

extern "C" void on_exit_signal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(SIGNAL_PIPE[0], &byte, 1);
    errno = saved;
}

void drain(int fd) {
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

ExitControl::ExitControl(Executor& executor, std::chrono::milliseconds limit, QObject* parent)
    : QObject(parent), executor_(executor), limit_(limit) {
    QCoreApplication::instance()->installEventFilter(this);
}

ExitControl::~ExitControl() {
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeEventFilter(this);
    if (signal_notifier_ != nullptr) {
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
    }
}

void ExitControl::set_shutdown_task(std::function<void()> task) {
    std::lock_guard lock(task_mutex_);
    task_ = std::move(task);
}

void ExitControl::install_signal_handlers() {
    if (signal_notifier_ != nullptr)
        return;
    if (SIGNAL_PIPE[0] < 0 &&
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, SIGNAL_PIPE) != 0) {
        tracker_core::logger("app_lib::shell")->error("could not create the signal pipe");
        return;
    }
    signal_notifier_ = new QSocketNotifier(SIGNAL_PIPE[1], QSocketNotifier::Read, this);
    connect(signal_notifier_, &QSocketNotifier::activated, this, [] {
        drain(SIGNAL_PIPE[1]);
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

bool ExitControl::shutdown_settled() const {
    return !task_running_.load();
}

bool ExitControl::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Quit || watched != QCoreApplication::instance())
        return false;
    if (exit_in_progress_.exchange(true))
        return false;  // the second request passes
    begin_shutdown();
    event->ignore();
    return true;  // refused: the shutdown task ends the application
}

void ExitControl::begin_shutdown() {
    std::function<void()> task;
    {
        std::lock_guard lock(task_mutex_);
        task = task_;
    }
    // The task runs on a thread of its own so that one overrunning the limit never holds a
    // worker of the executor; the wait for it runs on the executor, not the main thread.
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> finished = done->get_future().share();
    task_running_.store(true);
    task_thread_ = std::jthread([this, task = std::move(task), done] {
        try {
            if (task)
                task();
        } catch (const std::exception& e) {
            tracker_core::logger("app_lib::shell")->error("shutdown task failed: {}", e.what());
        } catch (...) {
            tracker_core::logger("app_lib::shell")->error("shutdown task failed");
        }
        task_running_.store(false);
        done->set_value();
    });
    executor_.spawn([finished, limit = limit_] {
        if (finished.wait_for(limit) != std::future_status::ready) {
            tracker_core::logger("app_lib::shell")
                ->warn("shutdown task still running after {} ms; exiting anyway", limit.count());
        }
        post_to_main([] { QCoreApplication::exit(0); });
    });
}

}  // namespace app_lib::shell
