#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "local/page_json.hpp"
#include "state/app_handle.hpp"

namespace app_lib::testing {

// Records everything the logic asks of the desktop; spawned tasks run on their own threads
// and are joined by wait_for_tasks() or the destructor.
class FakeAppHandle final : public AppHandle {
  public:
    struct Event {
        std::string name;
        nlohmann::json payload;
        std::string text;  // the payload as the page receives it
    };

    explicit FakeAppHandle(std::shared_ptr<tracker_core::ScreenshotCapture> capture = nullptr)
        : capture_(std::move(capture)) {}
    ~FakeAppHandle() override { wait_for_tasks(); }

    void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            if (const auto it = emit_hooks_.find(event); it != emit_hooks_.end())
                hook = it->second;
        }
        if (hook)
            hook();
        std::lock_guard lock(mutex_);
        events_.push_back({event, nlohmann::json(payload), page_json(payload)});
        changed_.notify_all();
    }
    void set_tracking(bool tracking) override {
        std::lock_guard lock(mutex_);
        tracking_calls_.push_back(tracking);
    }
    void maybe_show_toast(const tracker_core::FinalizedBlock& block) override {
        std::lock_guard lock(mutex_);
        toasts_.push_back(block);
    }
    void show_postponed(const std::string& app_label) override {
        std::lock_guard lock(mutex_);
        postponed_.push_back(app_label);
    }
    std::shared_ptr<tracker_core::ScreenshotCapture> screenshot_capture() override {
        return capture_;
    }
    void spawn(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        tasks_.emplace_back(std::move(task));
    }

    // Runs `hook` on the emitting thread each time the named event is emitted, before the
    // event is recorded: what a page would see the moment the event reaches it.
    void on_emit(const std::string& event, std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        emit_hooks_[event] = std::move(hook);
    }

    void wait_for_tasks() {
        std::vector<std::thread> running;
        {
            std::lock_guard lock(mutex_);
            running.swap(tasks_);
        }
        for (auto& t : running)
            t.join();
    }

    // Waits (bounded) until an event of that name has been emitted `count` times.
    bool wait_for_event(const std::string& name, std::size_t count = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_locked(name) >= count; });
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Event> events_named(const std::string& name) const {
        std::lock_guard lock(mutex_);
        std::vector<Event> out;
        for (const auto& e : events_) {
            if (e.name == name)
                out.push_back(e);
        }
        return out;
    }
    std::vector<bool> tracking_calls() const {
        std::lock_guard lock(mutex_);
        return tracking_calls_;
    }
    std::vector<tracker_core::FinalizedBlock> toasts() const {
        std::lock_guard lock(mutex_);
        return toasts_;
    }
    std::vector<std::string> postponed() const {
        std::lock_guard lock(mutex_);
        return postponed_;
    }

  private:
    std::size_t count_locked(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& e : events_)
            n += e.name == name ? 1u : 0u;
        return n;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<tracker_core::ScreenshotCapture> capture_;
    std::vector<Event> events_;
    std::map<std::string, std::function<void()>> emit_hooks_;
    std::vector<bool> tracking_calls_;
    std::vector<tracker_core::FinalizedBlock> toasts_;
    std::vector<std::string> postponed_;
    std::vector<std::thread> tasks_;
};

}  // namespace app_lib::testing
