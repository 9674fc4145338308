#pragma once

// In-memory stand-ins for the core's interfaces, for tests. Each is safe to call from
// several threads (one mutex per fake).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tracker_core/capture.hpp"
#include "tracker_core/clock.hpp"
#include "tracker_core/instant.hpp"
#include "tracker_core/token_store.hpp"
#include "tracker_core/uuid.hpp"
#include "tracker_core/weekly.hpp"

namespace tracker_core::testing {

// A clock that says whatever it was last told.
class FakeClock final : public Clock {
  public:
    explicit FakeClock(Instant start = Instant{}) : now_(start) {}

    Instant now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void set(Instant t) {
        std::lock_guard lock(mutex_);
        now_ = t;
    }
    void advance(Nanos d) {
        std::lock_guard lock(mutex_);
        now_ += d;
    }

  private:
    std::mutex mutex_;
    Instant now_;
};

// The last input moment, settable.
class FakeLastInput final : public LastInputSource {
  public:
    explicit FakeLastInput(Instant at = Instant{}) : at_(at) {}

    Instant last_input_at() override {
        std::lock_guard lock(mutex_);
        return at_;
    }
    void set(Instant t) {
        std::lock_guard lock(mutex_);
        at_ = t;
    }
    bool detects_idleness() override { return detects_.load(); }
    void set_detects_idleness(bool detects) { detects_.store(detects); }

  private:
    std::mutex mutex_;
    Instant at_;
    std::atomic<bool> detects_{true};
};

// A small, recognisable capture.
inline Capture sample_capture(std::optional<std::string> title = std::string("Editor")) {
    return Capture{Bytes{0x52, 0x49, 0x46, 0x46}, Bytes{0x01, 0x02}, std::move(title)};
}

// Answers capture calls from a script of outcomes, then with a default outcome once the
// script is empty. Records every call (block id and, when a clock is given, the moment the
// call began).
class FakeCapture final : public ScreenshotCapture {
  public:
    struct Call {
        Uuid block_id;
        std::optional<Instant> at;
    };

    explicit FakeCapture(
        CaptureOutcome default_outcome = CaptureOutcome::captured(sample_capture()),
        std::shared_ptr<Clock> clock = nullptr)
        : default_(std::move(default_outcome)), clock_(std::move(clock)) {}

    CaptureOutcome capture(const Uuid& block_id) override {
        std::optional<Instant> at;
        if (clock_)
            at = clock_->now();
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = on_capture_;
        }
        if (hook)
            hook();  // e.g. a slow grab that lets the clock move on
        std::lock_guard lock(mutex_);
        calls_.push_back(Call{block_id, at});
        if (script_.empty())
            return default_;
        CaptureOutcome next = std::move(script_.front());
        script_.pop_front();
        return next;
    }

    // Queues outcomes for the next calls, in order.
    void push(CaptureOutcome outcome) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(outcome));
    }
    void set_default(CaptureOutcome outcome) {
        std::lock_guard lock(mutex_);
        default_ = std::move(outcome);
    }
    // Runs during every call, before it answers.
    void set_on_capture(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        on_capture_ = std::move(hook);
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t call_count() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    void release() override {
        std::lock_guard lock(mutex_);
        ++releases_;
    }
    // How often the engine said that no capture is due until the next quorvel.
    std::size_t release_count() const {
        std::lock_guard lock(mutex_);
        return releases_;
    }

  private:
    mutable std::mutex mutex_;
    std::deque<CaptureOutcome> script_;
    CaptureOutcome default_;
    std::shared_ptr<Clock> clock_;
    std::size_t releases_ = 0;
    std::function<void()> on_capture_;
    std::vector<Call> calls_;
};

// Weekly seconds per contract, settable; 0 for any contract not set.
class FakeWeeklyTotals final : public WeeklyTotalsProvider {
  public:
    std::uint32_t current_week_tracked_secs(const Uuid& contract_id) override {
        std::lock_guard lock(mutex_);
        ++queries_;
        auto it = secs_.find(contract_id);
        return it == secs_.end() ? 0 : it->second;
    }
    void set(const Uuid& contract_id, std::uint32_t secs) {
        std::lock_guard lock(mutex_);
        secs_[contract_id] = secs;
    }
    std::size_t queries() const {
        std::lock_guard lock(mutex_);
        return queries_;
    }

  private:
    mutable std::mutex mutex_;
    std::map<Uuid, std::uint32_t> secs_;
    std::size_t queries_ = 0;
};

// A token store in memory; counts saves and clears.
class FakeTokenStore final : public TokenStore {
  public:
    FakeTokenStore() = default;
    explicit FakeTokenStore(TokenPair initial) : pair_(std::move(initial)) {}

    std::optional<TokenPair> load() override {
        std::lock_guard lock(mutex_);
        ++loads_;
        return pair_;
    }
    void save(const TokenPair& pair) override {
        std::lock_guard lock(mutex_);
        pair_ = pair;
        ++saves_;
    }
    void clear() override {
        std::lock_guard lock(mutex_);
        pair_.reset();
        ++clears_;
    }

    // The stored pair, without counting as a load.
    std::optional<TokenPair> stored() const {
        std::lock_guard lock(mutex_);
        return pair_;
    }
    std::size_t save_count() const {
        std::lock_guard lock(mutex_);
        return saves_;
    }
    std::size_t clear_count() const {
        std::lock_guard lock(mutex_);
        return clears_;
    }
    std::size_t load_count() const {
        std::lock_guard lock(mutex_);
        return loads_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<TokenPair> pair_;
    std::size_t saves_ = 0;
    std::size_t clears_ = 0;
    std::size_t loads_ = 0;
};

}  // namespace tracker_core::testing
