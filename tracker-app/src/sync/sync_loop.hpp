#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "local/pause.hpp"
#include "state/app_handle.hpp"
#include "state/state.hpp"
#include "tracker_core/token_refresh.hpp"
#include "tracker_core/token_store.hpp"

// The background heartbeat towards the backend: checks in with the portal to learn whether
// this machine still holds the account's device session, signs the user out when it does
// not, and sends whatever the offline queue holds.
namespace app_lib::sync_loop {

// Why the loop signs the user out.
enum class EvictionReason { Evicted, Expired };

// "Evicted" or "Expired", as written into log lines.
std::string_view to_text(EvictionReason reason);

// "evicted" or "expired", as sent in the "session-superseded" payload.
std::string_view payload_reason(EvictionReason reason);

// What one pass did.
enum class PassOutcome { QueueEmpty, SignedOut, SessionEnded, AllSent, PartlySent, BackOff };

std::string_view to_text(PassOutcome outcome);

// Pauses of the loop; production uses the defaults.
struct Timing {
    std::chrono::milliseconds first_delay = std::chrono::seconds(20);
    std::chrono::milliseconds interval = std::chrono::seconds(60);
    std::chrono::milliseconds max_interval = std::chrono::seconds(900);
    Pause pause = interruptible_pause;
};

// The pause after a pass: doubled (capped) after BackOff, back to the base otherwise.
std::chrono::milliseconds next_interval(std::chrono::milliseconds current, PassOutcome outcome,
                                        const Timing& timing);

// How often the blocks the backend refused are sent again (the first pass also sends them).
inline constexpr std::chrono::hours kRefusedRetryInterval{3};

// Consecutive failed session checks that sign the user out.
inline constexpr std::uint32_t kMaxFailedChecks = 10;

// The loop and its passes. drain_once and evict may be called directly (tests do); start()
// runs them on the loop's own thread until stop() or destruction.
class SyncLoop {
  public:
    // `app` must outlive the loop. The state's token store is the signed-in user's store.
    SyncLoop(SharedState state, AppHandle& app, Timing timing = {});
    ~SyncLoop();
    SyncLoop(const SyncLoop&) = delete;
    SyncLoop& operator=(const SyncLoop&) = delete;

    // One pass: check in, evict when the session is gone (superseded, ten failed checks in a
    // row, or a renewal refused as an invalid grant), otherwise send the queue.
    PassOutcome drain_once();

    // Ends any running quorvel (shutdown_tracking, StopReason::Stopped), deletes the stored pair,
    // untints the tray and emits "session-superseded". BackOff when the state cannot be read.
    PassOutcome evict(EvictionReason reason);

    std::uint32_t failed_checks() const;

    // Starts the loop thread (once); it runs until stop().
    void start();

    // Asks the loop to end and waits for its current pass to finish.
    void stop();

  private:
    void run(std::stop_token stop);
    PassOutcome send_queue();
    // Clears the refusal marks at the first pass and then every kRefusedRetryInterval.
    void retry_refused_when_due(tracker_core::OfflineQueue& queue);
    // The stored pair was refused by the token service: the user is signed out at once with
    // the "expired" notice; the queue is kept for the next sign-in.
    PassOutcome sign_out_refused();
    void end_session_and_clear(TrackingSlot& tracking, tracker_core::RefreshLock& refresh_lock);

    SharedState state_;
    AppHandle& app_;
    Timing timing_;
    std::shared_ptr<tracker_core::TokenStore> store_;
    std::shared_ptr<tracker_core::TokenStore> renewal_store_;
    mutable std::mutex passes_;  // one pass at a time, whoever calls
    std::uint32_t failed_checks_ = 0;
    std::optional<std::chrono::steady_clock::time_point> refused_retried_at_;
    std::jthread thread_;
};

// Builds and starts the loop; it runs until the returned object is stopped or destroyed.
std::unique_ptr<SyncLoop> spawn(SharedState state, AppHandle& app, Timing timing = {});

// The token store that renewals write through: it saves a renewed pair only while a pair is
// still stored, so a renewal that overlaps a sign-out or an eviction cannot sign the user in
// again. Together with deleting the item under the refresh lock this closes the overlap.
class RenewalTokenStore final : public tracker_core::TokenStore {
  public:
    explicit RenewalTokenStore(std::shared_ptr<tracker_core::TokenStore> inner)
        : inner_(std::move(inner)) {}
    std::optional<tracker_core::TokenPair> load() override { return inner_->load(); }
    void save(const tracker_core::TokenPair& pair) override;
    void clear() override { inner_->clear(); }

  private:
    std::shared_ptr<tracker_core::TokenStore> inner_;
};

// Deletes the stored pair while holding the refresh lock, so no renewal is half-way.
void clear_tokens(tracker_core::TokenStore& store, tracker_core::RefreshLock& refresh_lock);

}  // namespace app_lib::sync_loop
