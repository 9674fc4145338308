#include "state/tracking_run.hpp"

#include <algorithm>
#include <utility>

namespace app_lib {

std::string message(ShutdownError /*error*/) {
    return "not tracking";
}

tracker_core::Instant StopClock::now() {
    const tracker_core::Instant inner = inner_->now();
    std::lock_guard hold(mutex_);
    return frozen_ ? std::min(inner, *frozen_) : inner;
}

void StopClock::freeze() {
    const tracker_core::Instant at = inner_->now();
    std::lock_guard hold(mutex_);
    if (!frozen_)
        frozen_ = at;
}

StopReason TrackingRun::Control::reason() const {
    std::lock_guard hold(run_.mutex_);
    return run_.reason_.value_or(StopReason::Stopped);
}

TrackingRun::TrackingRun(std::shared_ptr<tracker_core::Clock> clock, Body body,
                         std::function<void()> on_release)
    : clock_(std::make_shared<StopClock>(std::move(clock))),
      on_release_(std::move(on_release)),
      thread_([this, body = std::move(body)](std::stop_token token) mutable {
          main(std::move(token), std::move(body));
      }) {}

TrackingRun::~TrackingRun() {
    request_stop(StopReason::AppExit);
    if (thread_.joinable())
        thread_.join();
}

void TrackingRun::main(std::stop_token token, Body body) {
    Control control(*this, std::move(token));
    std::exception_ptr failure;
    try {
        body(control);
    } catch (...) {
        failure = std::current_exception();
    }
    release();
    std::lock_guard hold(mutex_);
    failure_ = failure;
    finished_ = true;
    finished_changed_.notify_all();
}

void TrackingRun::release() {
    {
        std::lock_guard hold(mutex_);
        if (released_)
            return;
        released_ = true;
    }
    if (on_release_)
        on_release_();
}

void TrackingRun::request_stop(StopReason reason) {
    {
        std::lock_guard hold(mutex_);
        if (finished_ || reason_)
            return;
        reason_ = reason;
    }
    clock_->freeze();
    thread_.request_stop();
}

bool TrackingRun::wait_for(std::chrono::milliseconds wait) const {
    std::unique_lock hold(mutex_);
    return finished_changed_.wait_for(hold, wait, [&] { return finished_; });
}

bool TrackingRun::finished() const {
    std::lock_guard hold(mutex_);
    return finished_;
}

std::exception_ptr TrackingRun::failure() const {
    std::lock_guard hold(mutex_);
    return failure_;
}

TrackingSlot::~TrackingSlot() {
    std::shared_ptr<TrackingRun> current;
    std::vector<std::shared_ptr<TrackingRun>> retired;
    {
        std::lock_guard hold(mutex_);
        current.swap(current_);
        retired.swap(retired_);
    }
    // Joined here, outside the lock, which a run's own release still takes.
    current.reset();
    retired.clear();
}

bool TrackingSlot::start(const MakeRun& make) {
    std::vector<std::shared_ptr<TrackingRun>> retired;
    {
        std::lock_guard hold(mutex_);
        if (current_)
            return false;
        retired.swap(retired_);
        const std::uint64_t id = next_id_++;
        current_ = make([this, id] { retire(id); });
        current_id_ = id;
    }
    return true;
}

bool TrackingSlot::occupied() const {
    std::lock_guard hold(mutex_);
    return current_ != nullptr;
}

std::shared_ptr<TrackingRun> TrackingSlot::current() const {
    std::lock_guard hold(mutex_);
    return current_;
}

tracker_core::Status<ShutdownError> TrackingSlot::stop(StopReason reason,
                                                       std::chrono::milliseconds wait) {
    std::shared_ptr<TrackingRun> run;
    std::vector<std::shared_ptr<TrackingRun>> retired;
    {
        std::lock_guard hold(mutex_);
        run = current_;
        retired.swap(retired_);
    }
    retired.clear();
    if (!run)
        return tracker_core::err(ShutdownError::NotTracking);
    run->request_stop(reason);
    (void)run->wait_for(wait);
    return tracker_core::ok_unit;
}

void TrackingSlot::retire(std::uint64_t id) {
    std::lock_guard hold(mutex_);
    if (!current_ || current_id_ != id)
        return;
    retired_.push_back(std::move(current_));
    current_.reset();
}

}  // namespace app_lib
