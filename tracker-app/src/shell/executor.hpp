#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

namespace app_lib::shell {

// A small pool of worker threads with one task queue. Asynchronous commands and detached
// tasks run here; long-lived loops own their own threads instead.
class Executor {
  public:
    explicit Executor(std::size_t workers = default_worker_count());
    ~Executor();

    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Queues `task`; its result (or exception) arrives through the returned future.
    template <typename F>
    auto submit(F task) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto packaged = std::make_shared<std::packaged_task<R()>>(std::move(task));
        auto future = packaged->get_future();
        enqueue([packaged] { (*packaged)(); });
        return future;
    }

    // Queues `task` with nobody waiting for it; an exception it throws is logged.
    void spawn(std::function<void()> task);

    // Lets the running tasks finish and joins the workers. Tasks not yet started are
    // dropped; their futures report a broken promise. Called by the destructor too.
    void stop();

    std::size_t worker_count() const { return workers_.size(); }

    static std::size_t default_worker_count();

  private:
    void enqueue(std::function<void()> job);
    void work(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::function<void()>> queue_;
    bool stopped_ = false;
    std::vector<std::jthread> workers_;
};

// Waits at most `timeout` for `future`; nothing when the time ran out. An exception of the
// task is rethrown.
template <typename T, typename Rep, typename Period>
std::optional<T> wait_with_timeout(std::future<T>& future,
                                   std::chrono::duration<Rep, Period> timeout) {
    if (future.wait_for(timeout) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

// The same for a task without a result: true when it finished in time.
template <typename Rep, typename Period>
bool wait_with_timeout(std::future<void>& future, std::chrono::duration<Rep, Period> timeout) {
    if (future.wait_for(timeout) != std::future_status::ready)
        return false;
    future.get();
    return true;
}

}  // namespace app_lib::shell
