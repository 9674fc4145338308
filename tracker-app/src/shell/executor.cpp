#include "shell/executor.hpp"

#include <algorithm>
#include <exception>

#include "tracker_core/logging.hpp"

namespace app_lib::shell {

Executor::Executor(std::size_t workers) {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
        workers_.emplace_back([this](std::stop_token stop) { work(stop); });
    }
}

Executor::~Executor() {
    stop();
}

void Executor::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    for (auto& worker : workers_)
        worker.request_stop();
    ready_.notify_all();
    workers_.clear();  // joins
    std::lock_guard lock(mutex_);
    queue_.clear();
}

std::size_t Executor::default_worker_count() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

void Executor::spawn(std::function<void()> task) {
    enqueue([task = std::move(task)] {
        try {
            task();
        } catch (const std::exception& e) {
            tracker_core::logger("app_lib::shell")->error("background task failed: {}", e.what());
        } catch (...) {
            tracker_core::logger("app_lib::shell")->error("background task failed");
        }
    });
}

void Executor::enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_)
            return;  // dropped: its future reports a broken promise
        queue_.push_back(std::move(job));
    }
    ready_.notify_one();
}

void Executor::work(std::stop_token stop) {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            const bool has_work = ready_.wait(lock, stop, [this] { return !queue_.empty(); });
            if (!has_work || stop.stop_requested())
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();
    }
}

}  // namespace app_lib::shell
