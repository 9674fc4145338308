#include "sync/sync_loop.hpp"

#include <algorithm>
#include <condition_variable>
#include <stdexcept>
#include <utility>

#include "account/config.hpp"
#include "tracker_core/logging.hpp"
#include "tracker_core/portal.hpp"
#include "tracker_core/supabase.hpp"
#include "tracker_core/sync.hpp"
#include "tracking/commands.hpp"

namespace app_lib::sync_loop {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> log() {
    return tracker_core::logger("app_lib::sync_loop");
}

std::shared_ptr<tracker_core::TokenStore> store_of(const SharedState& state) {
    auto lock = state->lock();
    if (!lock)
        throw std::logic_error("the sync loop was built over a poisoned application state");
    return (*lock)->token_store;
}

std::int64_t whole_seconds(std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// One pass of the loop; one that throws is logged and counts as failed: what it had not sent
// stays queued, and the next pass comes after the back-off.
template <typename Pass>
PassOutcome logged_pass(Pass pass) {
    try {
        return pass();
    } catch (const std::exception& e) {
        log()->error("sync loop: pass failed: {}", e.what());
    } catch (...) {
        log()->error("sync loop: pass failed");
    }
    return PassOutcome::BackOff;
}

// A renewal refused as an invalid grant: the stored pair can never be renewed again.
bool pair_refused(const tracker_core::SessionCheckError& error) {
    return error.kind == tracker_core::SessionCheckError::Kind::Refresh &&
           error.refresh.is_refused_grant();
}

// Whether the backend gave any answer: only a transport failure means it was not reached.
bool answered(const tracker_core::SessionCheckError& error) {
    using Kind = tracker_core::SessionCheckError::Kind;
    return error.kind == Kind::Portal
               ? error.portal.kind != tracker_core::PortalError::Kind::Http
               : error.refresh.kind != tracker_core::SupabaseError::Kind::Http;
}

bool answered(const tracker_core::SyncEngineError& error) {
    return !error.supabase || error.supabase->kind != tracker_core::SupabaseError::Kind::Http;
}

bool pair_refused(const tracker_core::SyncEngineError& error) {
    return error.kind == tracker_core::SyncEngineError::Kind::Supabase && error.supabase &&
           error.supabase->is_refused_grant();
}

// True while the store still holds the pair whose refresh token was refused; a pair saved
// meanwhile (a new sign-in, another task's renewal) is not thrown away for the old one.
bool still_stored(tracker_core::TokenStore& store, const std::string& refresh_token) {
    const auto stored = store.load();
    return stored && stored->refresh_token == refresh_token;
}

}  // namespace

std::string_view to_text(EvictionReason reason) {
    return reason == EvictionReason::Evicted ? "Evicted" : "Expired";
}

std::string_view payload_reason(EvictionReason reason) {
    return reason == EvictionReason::Evicted ? "evicted" : "expired";
}

std::string_view to_text(PassOutcome outcome) {
    switch (outcome) {
        case PassOutcome::QueueEmpty:
            return "QueueEmpty";
        case PassOutcome::SignedOut:
            return "SignedOut";
        case PassOutcome::SessionEnded:
            return "SessionEnded";
        case PassOutcome::AllSent:
            return "AllSent";
        case PassOutcome::PartlySent:
            return "PartlySent";
        case PassOutcome::BackOff:
            return "BackOff";
    }
    return "BackOff";
}

std::chrono::milliseconds next_interval(std::chrono::milliseconds current, PassOutcome outcome,
                                        const Timing& timing) {
    if (outcome != PassOutcome::BackOff)
        return timing.interval;
    return std::min(current * 2, timing.max_interval);
}

void RenewalTokenStore::save(const tracker_core::TokenPair& pair) {
    if (!inner_->load()) {
        log()->info("a renewed token pair was dropped: the user signed out meanwhile");
        return;
    }
    inner_->save(pair);
}

void clear_tokens(tracker_core::TokenStore& store, tracker_core::RefreshLock& refresh_lock) {
    std::lock_guard renewals(refresh_lock);
    store.clear();
}

SyncLoop::SyncLoop(SharedState state, AppHandle& app, Timing timing)
    : state_(std::move(state)),
      app_(app),
      timing_(std::move(timing)),
      store_(store_of(state_)),
      renewal_store_(std::make_shared<RenewalTokenStore>(store_)) {}

SyncLoop::~SyncLoop() {
    stop();
}

std::uint32_t SyncLoop::failed_checks() const {
    std::lock_guard lock(passes_);
    return failed_checks_;
}

void SyncLoop::start() {
    if (thread_.joinable())
        return;
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void SyncLoop::stop() {
    if (!thread_.joinable())
        return;
    thread_.request_stop();
    thread_.join();
}

void SyncLoop::run(std::stop_token stop) {
    if (!timing_.pause(stop, timing_.first_delay))
        return;
    log()->info(
        "sync loop: started; draining the offline queue every {}s whether or not a quorvel is "
        "running",
        whole_seconds(timing_.interval));
    std::chrono::milliseconds interval = timing_.interval;
    while (!stop.stop_requested()) {
        interval = next_interval(interval, logged_pass([this] { return drain_once(); }), timing_);
        if (!timing_.pause(stop, interval))
            return;
    }
}

PassOutcome SyncLoop::drain_once() {
    std::lock_guard pass(passes_);
    const auto pair = store_->load();
    if (!pair) {
        failed_checks_ = 0;
        return PassOutcome::SignedOut;
    }
    const std::string portal = config::resolve_portal_url();

    config::SupabaseConfig supabase;
    std::shared_ptr<tracker_core::RefreshLock> refresh_lock;
    std::shared_ptr<BackendContact> contact;
    {
        auto state = state_->lock();
        if (!state) {
            log()->warn("sync loop: app state poisoned; skipping the session check this pass");
            return PassOutcome::BackOff;
        }
        supabase = (*state)->supabase;
        refresh_lock = (*state)->refresh_lock;
        contact = (*state)->backend_contact;
    }
    const tracker_core::SupabaseClient client(supabase.url, supabase.publishable_key);

    std::optional<tracker_core::CheckIn> check_in;
    auto checked = tracker_core::check_device_session_with_refresh(portal, *pair, client,
                                                                   *renewal_store_, *refresh_lock);
    contact->record(checked || answered(checked.error()));
    if (checked) {
        failed_checks_ = 0;
        check_in = *checked;
    } else {
        log()->warn("sync loop: could not check the device session: {}", checked.error().message());
        if (pair_refused(checked.error()) && still_stored(*store_, pair->refresh_token))
            return sign_out_refused();
        ++failed_checks_;
    }

    if (failed_checks_ >= kMaxFailedChecks) {
        failed_checks_ = 0;
        log()->warn(
            "sync loop: {} consecutive session-check failures; treating the session as "
            "unusable",
            kMaxFailedChecks);
        return evict(EvictionReason::Expired);
    }
    if (check_in && check_in->superseded) {
        log()->info("this device session was superseded by a newer sign-in; signing out");
        return evict(EvictionReason::Evicted);
    }
    return send_queue();
}

PassOutcome SyncLoop::send_queue() {
    config::SupabaseConfig supabase;
    std::shared_ptr<tracker_core::OfflineQueue> queue;
    std::shared_ptr<tracker_core::RefreshLock> refresh_lock;
    std::shared_ptr<std::mutex> sync_lock;
    std::shared_ptr<BackendContact> contact;
    {
        auto state = state_->lock();
        if (!state) {
            log()->warn("sync loop: app state poisoned; skipping this pass");
            return PassOutcome::BackOff;
        }
        auto count = (*state)->queue->pending_count();
        if (!count) {
            log()->warn("sync loop: could not count the queue: {}", count.error().message());
            return PassOutcome::BackOff;
        }
        if (*count == 0)
            return PassOutcome::QueueEmpty;
        supabase = (*state)->supabase;
        queue = (*state)->queue;
        refresh_lock = (*state)->refresh_lock;
        sync_lock = (*state)->sync_lock;
        contact = (*state)->backend_contact;
    }
    const tracker_core::SupabaseClient client(supabase.url, supabase.publishable_key);
    retry_refused_when_due(*queue);

    tracker_core::SyncReport report;
    std::string refresh_token;
    {
        std::lock_guard uploads(*sync_lock);
        if (const auto pair = store_->load())
            refresh_token = pair->refresh_token;
        report =
            tracker_core::SyncEngine(*queue, client, *renewal_store_, *refresh_lock).sync_once();
    }

    const std::size_t sent = report.synced.size();
    // A queue fault or missing tokens say nothing about the backend.
    if (sent > 0 || !report.error)
        contact->record(true);
    else if (report.error->kind == tracker_core::SyncEngineError::Kind::Supabase)
        contact->record(answered(*report.error));
    PassOutcome outcome = PassOutcome::AllSent;
    if (report.error) {
        if (report.error->kind == tracker_core::SyncEngineError::Kind::NoTokens) {
            outcome = PassOutcome::SignedOut;
        } else {
            log()->warn("sync loop: pass stopped after {} block(s): {}", sent,
                        report.error->message());
            outcome = sent > 0 ? PassOutcome::PartlySent : PassOutcome::BackOff;
        }
    }
    if (sent > 0) {
        log()->info("sync loop: sent {} queued block(s) outside a session", sent);
        app_.emit("queue-drained", sent);
    }
    if (report.error && pair_refused(*report.error) && !refresh_token.empty() &&
        still_stored(*store_, refresh_token))
        return sign_out_refused();
    return outcome;
}

void SyncLoop::retry_refused_when_due(tracker_core::OfflineQueue& queue) {
    const auto now = std::chrono::steady_clock::now();
    if (refused_retried_at_ && now - *refused_retried_at_ < kRefusedRetryInterval)
        return;
    refused_retried_at_ = now;
    auto cleared = queue.retry_refused();
    if (!cleared)
        log()->warn("sync loop: could not retry refused blocks: {}", cleared.error().message());
    else if (*cleared > 0)
        log()->info("sync loop: sending {} block(s) the backend refused earlier again", *cleared);
}

PassOutcome SyncLoop::sign_out_refused() {
    failed_checks_ = 0;
    log()->warn("sync loop: the token service refused the stored sign-in; signing out");
    return evict(EvictionReason::Expired);
}

PassOutcome SyncLoop::evict(EvictionReason reason) {
    std::shared_ptr<TrackingSlot> tracking;
    std::shared_ptr<tracker_core::RefreshLock> refresh_lock;
    {
        auto state = state_->lock();
        if (!state) {
            log()->error(
                "sync loop: app state poisoned while trying to end the quorvel before eviction "
                "({}); leaving the token store untouched so the next pass retries",
                to_text(reason));
            return PassOutcome::BackOff;
        }
        tracking = (*state)->tracking;
        refresh_lock = (*state)->refresh_lock;
    }
    end_session_and_clear(*tracking, *refresh_lock);
    app_.set_tracking(false);
    app_.emit("session-superseded", nlohmann::json{{"reason", payload_reason(reason)}});
    return PassOutcome::SessionEnded;
}

void SyncLoop::end_session_and_clear(TrackingSlot& tracking,
                                     tracker_core::RefreshLock& refresh_lock) {
    // Not tracking is no obstacle: there is simply nothing to end.
    (void)shutdown_tracking(tracking, StopReason::Stopped);
    clear_tokens(*store_, refresh_lock);
}

std::unique_ptr<SyncLoop> spawn(SharedState state, AppHandle& app, Timing timing) {
    auto loop = std::make_unique<SyncLoop>(std::move(state), app, std::move(timing));
    loop->start();
    return loop;
}

}  // namespace app_lib::sync_loop
