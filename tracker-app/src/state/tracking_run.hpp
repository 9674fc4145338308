#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tracker_core/clock.hpp"
#include "tracker_core/instant.hpp"
#include "tracker_core/result.hpp"

namespace app_lib {

// Why a running quorvel is stopped from outside its tick loop.
enum class StopReason { AppExit, Stopped };

// Why a quorvel could not be stopped.
enum class ShutdownError { NotTracking };
// "not tracking".
std::string message(ShutdownError error);

// A clock that stands still from the moment a stop was asked for: whatever the run still does
// after that (a grab that takes its time, the last upload) cannot add tracked time.
class StopClock final : public tracker_core::Clock {
  public:
    explicit StopClock(std::shared_ptr<tracker_core::Clock> inner) : inner_(std::move(inner)) {}
    tracker_core::Instant now() override;
    // Stops the clock at the inner clock's present time; a second call keeps the first time.
    void freeze();

  private:
    std::shared_ptr<tracker_core::Clock> inner_;
    std::mutex mutex_;
    std::optional<tracker_core::Instant> frozen_;
};

// One running quorvel: the thread of its tick loop, owned here and joined by the destructor,
// never detached. A stop sets the reason and stops the clock first, then the thread's stop
// token, so the loop sees both once it sees the token.
class TrackingRun {
  public:
    // What the loop's body sees of its run.
    class Control {
      public:
        std::stop_token token() const { return token_; }
        StopReason reason() const;
        std::shared_ptr<tracker_core::Clock> clock() const { return run_.clock_; }
        // The run ended by itself (idle, sleep, a failure): it leaves its slot now, before it
        // tells the views, so no one reads it as tracking after "tracking-ended".
        void release() { run_.release(); }

      private:
        friend class TrackingRun;
        Control(TrackingRun& run, std::stop_token token) : run_(run), token_(std::move(token)) {}
        TrackingRun& run_;
        std::stop_token token_;
    };

    using Body = std::function<void(Control&)>;

    // Starts the body on a thread of its own. `on_release` runs once, on that thread, when
    // the run leaves its slot: at release() or when the body returns.
    TrackingRun(std::shared_ptr<tracker_core::Clock> clock, Body body,
                std::function<void()> on_release = {});
    // A run still going is stopped as at exit; then the thread is joined.
    ~TrackingRun();
    TrackingRun(const TrackingRun&) = delete;
    TrackingRun& operator=(const TrackingRun&) = delete;

    // The first reason given wins; later calls change nothing.
    void request_stop(StopReason reason);
    // Whether the body has returned, waiting at most `wait`.
    bool wait_for(std::chrono::milliseconds wait) const;
    bool finished() const;
    // What escaped the body (it has been logged there), or null.
    std::exception_ptr failure() const;

  private:
    void main(std::stop_token token, Body body);
    void release();

    std::shared_ptr<StopClock> clock_;
    std::function<void()> on_release_;
    mutable std::mutex mutex_;
    mutable std::condition_variable finished_changed_;
    std::optional<StopReason> reason_;
    bool released_ = false;
    bool finished_ = false;
    std::exception_ptr failure_;
    std::jthread thread_;  // last: started once the members above exist
};

// The one place a running quorvel lives. Empty, or holding the run that records now or is
// still ending after a stop; a run that ends by itself empties it.
class TrackingSlot {
  public:
    using MakeRun = std::function<std::shared_ptr<TrackingRun>(std::function<void()> on_release)>;

    TrackingSlot() = default;
    ~TrackingSlot();
    TrackingSlot(const TrackingSlot&) = delete;
    TrackingSlot& operator=(const TrackingSlot&) = delete;

    // Makes and holds a new run unless one is still there (recording or ending): false then,
    // and `make` is not called.
    bool start(const MakeRun& make);

    // A run is there: recording, or stopped and still settling its last blocks.
    bool occupied() const;

    // The run held now, if any.
    std::shared_ptr<TrackingRun> current() const;

    // Gives the run its stop reason and waits at most `wait` for it to end. A run that does
    // not end in time stays in the slot until it does.
    tracker_core::Status<ShutdownError> stop(StopReason reason, std::chrono::milliseconds wait);

  private:
    void retire(std::uint64_t id);

    mutable std::mutex mutex_;
    std::shared_ptr<TrackingRun> current_;
    std::uint64_t current_id_ = 0;
    std::uint64_t next_id_ = 1;
    // Runs that left the slot from their own thread, joined later by another thread.
    std::vector<std::shared_ptr<TrackingRun>> retired_;
};

}  // namespace app_lib
