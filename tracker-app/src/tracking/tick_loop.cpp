#include "tracking/tick_loop.hpp"

#include <algorithm>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <vector>

#include "backend/screen_summary.hpp"
#include "backend/weekly_totals.hpp"
#include "tracker_core/logging.hpp"
#include "tracker_core/session.hpp"
#include "tracker_core/sync.hpp"

namespace app_lib::tick_loop {
namespace {

using tracker_core::FinalizedBlock;
using SteadyTime = std::chrono::steady_clock::time_point;

std::shared_ptr<spdlog::logger> log() {
    return tracker_core::logger("app_lib::tick_loop");
}

enum class Branch { Tick, Weekly, Stop };

// One upload pass over the whole queue under the sync lock; its outcome is ignored.
void upload_pass(const Shared& shared, const tracker_core::SupabaseClient& client) {
    std::lock_guard hold(*shared.sync_lock);
    tracker_core::SyncEngine engine(*shared.queue, client, *shared.token_store,
                                    *shared.refresh_lock);
    (void)engine.sync_once();
}

class Loop {
  public:
    Loop(AppHandle& app, Session session, Shared shared, TrackingRun::Control& control,
         Options options)
        : app_(app),
          session_(std::move(session)),
          shared_(std::move(shared)),
          control_(control),
          options_(std::move(options)),
          weekly_(std::make_shared<CachedWeeklyTotalsProvider>()) {
        if (!options_.load_settings)
            options_.load_settings = [] { return settings::load(); };
        if (!options_.spawn_summary)
            options_.spawn_summary = &app_lib::spawn_summary;
    }

    // A failure is logged, ends the quorvel (see end_after_failure) and is then rethrown, so
    // that the run keeps it.
    void run() {
        try {
            start();
            main_loop();
        } catch (const std::exception& e) {
            log()->error("tick loop failed: {}", e.what());
            end_after_failure();
            throw;
        } catch (...) {
            log()->error("tick loop failed");
            end_after_failure();
            throw;
        }
    }

  private:
    void start() {
        client_.emplace(shared_.supabase.url, shared_.supabase.publishable_key);
        refresh_weekly();
        idle_minutes_ = options_.load_settings().idle_threshold_minutes;
        tracker_core::SessionEngineConfig config;
        config.weekly_limit_hours = session_.weekly_limit_hours;
        config.memo = session_.memo;
        config.idle_threshold = std::chrono::minutes(idle_minutes_);
        engine_.emplace(session_.contract_id, control_.clock(), shared_.last_input,
                        app_.screenshot_capture(), weekly_, std::move(config));

        // The tick fires at once; the weekly timer's first firing is the refresh just made.
        const SteadyTime start = std::chrono::steady_clock::now();
        next_tick_ = start;
        next_weekly_ = start + options_.weekly_interval;
    }

    void main_loop() {
        bool running = true;
        while (running) {
            switch (wait_next()) {
                case Branch::Weekly:
                    refresh_weekly();
                    break;
                case Branch::Tick:
                    running = on_tick();
                    break;
                case Branch::Stop:
                    on_stop();
                    running = false;
                    break;
            }
        }
    }

    // A failed loop ends its quorvel as an idle end does: what it held is kept and written,
    // one upload pass runs, the views get "tracking-ended" (reason "error", unless the engine
    // had already ended the quorvel) and the tray is no longer tinted. When a stop has been
    // asked for, the stopping side tells the views and the tray, so only the blocks are kept.
    // Nothing here may throw: each step's own failure is logged and the next one still runs.
    void end_after_failure() noexcept {
        keep_what_is_held();
        attempt("writing the kept blocks", [&] { (void)shared_.unsaved_blocks->write_now(); });
        if (stop_asked())
            return;
        if (client_)
            attempt("the last upload pass", [&] { upload_pass(shared_, *client_); });
        attempt("leaving the tracking slot", [&] { control_.release(); });
        if (!end_reported_) {
            attempt("telling the views the quorvel ended", [&] {
                end_reported_ = true;
                app_.emit("tracking-ended", {{"reason", end_reason_.value_or("error")},
                                             {"idleMinutes", idle_minutes_}});
            });
        }
        attempt("restoring the tray icon", [&] { app_.set_tracking(false); });
        log()->warn("the quorvel ended because its tick loop failed");
    }

    template <typename Step>
    static void attempt(const char* what, Step step) noexcept {
        try {
            step();
        } catch (const std::exception& e) {
            log()->error("{} failed after the tick loop failed: {}", what, e.what());
        } catch (...) {
            log()->error("{} failed after the tick loop failed", what);
        }
    }

    bool stop_asked() const noexcept { return stopping_ || control_.token().stop_requested(); }

    // After a failure: every closed block not yet written or kept, and what the engine still
    // holds (a pending block, the open slot), go to the unsaved blocks, which write them.
    void keep_what_is_held() noexcept {
        try {
            if (engine_) {
                if (auto resolved = engine_->resolve_pending())
                    in_hand_.push_back(std::move(*resolved));
                if (auto finished = engine_->finish_now())
                    in_hand_.push_back(std::move(*finished));
            }
        } catch (const std::exception& e) {
            log()->error("the open slot could not be closed after the failure: {}", e.what());
        } catch (...) {
            log()->error("the open slot could not be closed after the failure");
        }
        for (auto& b : in_hand_) {
            log()->warn("block {} was closed when the tick loop failed; keeping it to write",
                        b.block.id.to_string());
            shared_.unsaved_blocks->keep(std::move(b));
        }
        in_hand_.clear();
    }

    void refresh_weekly() {
        // A failure keeps the previous figure (0 when there is none).
        (void)refresh_weekly_total(*weekly_, *client_, *shared_.token_store, *shared_.refresh_lock,
                                   session_.contract_id);
    }

    // Waits for the earliest of the two timers or the stop token. What is due is taken in a
    // fixed order: the stop, then the tick, then the weekly refresh, so a tick that took long
    // (a slow grab) cannot make a stop wait behind the next tick.
    Branch wait_next() {
        const std::stop_token token = control_.token();
        for (;;) {
            if (token.stop_requested())
                return Branch::Stop;
            const SteadyTime now = std::chrono::steady_clock::now();
            if (now >= next_tick_) {
                next_tick_ = advance(next_tick_, options_.tick_interval, now);
                return Branch::Tick;
            }
            if (now >= next_weekly_) {
                next_weekly_ = advance(next_weekly_, options_.weekly_interval, now);
                return Branch::Weekly;
            }
            std::unique_lock hold(wait_mutex_);
            (void)wake_.wait_until(hold, token, std::min(next_tick_, next_weekly_),
                                   [] { return false; });
        }
    }

    // The next deadline of a periodic timer; a timer that fell behind restarts from now.
    static SteadyTime advance(SteadyTime due, std::chrono::milliseconds period, SteadyTime now) {
        const SteadyTime next = due + period;
        return next > now ? next : now + period;
    }

    // A block the engine closed is held until its queue write (or hand-over) has happened.
    void hold(const std::optional<FinalizedBlock>& block) {
        if (block)
            in_hand_.push_back(*block);
    }

    void settle(const FinalizedBlock& block, bool show_toast) {
        std::erase_if(in_hand_,
                      [&](const FinalizedBlock& b) { return b.block.id == block.block.id; });
        (void)settle_block_durably(app_, *shared_.queue, *shared_.unsaved_blocks,
                                   *shared_.latest_capture, block, show_toast);
    }

    void settle_remotely(const std::vector<FinalizedBlock>& blocks) {
        settle_blocks_remotely(app_, blocks, session_, shared_, *client_, options_.spawn_summary);
    }

    // One tick; false when the engine ended the quorvel.
    bool on_tick() {
        const tracker_core::TickResult result = engine_->tick();
        hold(result.resolved);
        hold(result.finished);
        if (result.resolved) {
            settle(*result.resolved, true);
            settle_remotely({*result.resolved});
        }
        if (result.postponed_app)
            app_.show_postponed(*result.postponed_app);
        if (result.finished) {
            settle(*result.finished, true);
            settle_remotely({*result.finished});
        }
        emit_sync_status(result.weekly_limit_reached);
        warn_once_without_idle_source();
        if (!result.ended)
            return true;

        end_reason_ = *result.ended == tracker_core::SessionEnd::Sleep ? "sleep" : "idle";
        (void)shared_.unsaved_blocks->write_now();
        upload_pass(shared_, *client_);
        control_.release();
        end_reported_ = true;
        app_.emit("tracking-ended", {{"reason", *end_reason_}, {"idleMinutes", idle_minutes_}});
        app_.set_tracking(false);
        return false;
    }

    // Read after the tick has asked the source for the last input.
    void warn_once_without_idle_source() {
        if (warned_no_idle_source_ || shared_.last_input->detects_idleness())
            return;
        warned_no_idle_source_ = true;
        log()->warn(
            "idleness cannot be detected on this desktop (it reports no idle time); this "
            "quorvel will not end by itself while you are away");
    }

    void emit_sync_status(bool weekly_limit_reached) {
        nlohmann::json idle_since = nullptr;
        if (shared_.idle_watcher->observe(shared_.last_input->last_input_at(),
                                          control_.clock()->now())) {
            idle_since = tracker_core::format_rfc3339_z(shared_.last_input->last_input_at());
        }
        auto count = shared_.queue->pending_count();
        // Refused blocks and other accounts' blocks are counted apart.
        auto refused = shared_.queue->refused_count();
        auto others = shared_.queue->other_accounts_count();
        const std::uint64_t queued = count ? *count : 0;
        const std::uint64_t apart = (refused ? *refused : 0) + (others ? *others : 0);
        const std::uint64_t pending =
            queued - std::min(queued, apart) + shared_.unsaved_blocks->size();
        app_.emit("sync-status", {{"syncPending", pending},
                                  {"idleSince", idle_since},
                                  {"weeklyLimitReached", weekly_limit_reached}});
    }

    void on_stop() {
        stopping_ = true;
        const SteadyTime stop_seen = std::chrono::steady_clock::now();
        const bool at_exit = control_.reason() == StopReason::AppExit;
        const bool show_toast = !at_exit;
        std::vector<FinalizedBlock> settled;
        if (auto resolved = engine_->resolve_pending()) {
            hold(resolved);
            settle(*resolved, show_toast);
            settled.push_back(std::move(*resolved));
        }
        if (auto finished = engine_->finish_now()) {
            hold(finished);
            settle(*finished, show_toast);
            settled.push_back(std::move(*finished));
        }
        // At exit the process ends soon: keep writing what the queue refused until the exit's
        // budget runs out. Otherwise one more attempt now; the rest is written later.
        if (at_exit)
            (void)shared_.unsaved_blocks->write_until(stop_seen + kExitWriteBudget);
        else
            (void)shared_.unsaved_blocks->write_now();
        settle_remotely(settled);
    }

  private:
    AppHandle& app_;
    Session session_;
    Shared shared_;
    TrackingRun::Control& control_;
    Options options_;
    std::optional<tracker_core::SupabaseClient> client_;  // built when the loop starts
    std::shared_ptr<CachedWeeklyTotalsProvider> weekly_;
    std::optional<tracker_core::SessionEngine> engine_;
    std::uint32_t idle_minutes_ = 0;
    std::vector<FinalizedBlock> in_hand_;
    bool warned_no_idle_source_ = false;
    bool stopping_ = false;                  // the stop branch has taken over
    std::optional<const char*> end_reason_;  // set once the engine has ended the quorvel
    bool end_reported_ = false;              // "tracking-ended" has been emitted
    SteadyTime next_tick_;
    SteadyTime next_weekly_;
    std::mutex wait_mutex_;
    std::condition_variable_any wake_;  // only the stop token wakes it before a deadline
};

}  // namespace

Shared copy_shared(const AppState& state) {
    return Shared{state.supabase,          state.token_store, state.queue,
                  state.unsaved_blocks,    state.last_input,  state.idle_watcher,
                  state.refresh_lock,      state.sync_lock,   state.latest_capture,
                  state.ai_summary_enabled};
}

void run(AppHandle& app, Session session, Shared shared, TrackingRun::Control& control,
         Options options) {
    Loop(app, std::move(session), std::move(shared), control, std::move(options)).run();
}

std::shared_ptr<TrackingRun> spawn(AppHandle& app, Session session, Shared shared, Options options,
                                   std::function<void()> on_release) {
    auto clock = options.clock;
    return std::make_shared<TrackingRun>(
        std::move(clock),
        [&app, session = std::move(session), shared = std::move(shared),
         options = std::move(options)](TrackingRun::Control& control) mutable {
            // A failure has been logged and has ended the quorvel; the run keeps it.
            run(app, std::move(session), std::move(shared), control, std::move(options));
        },
        std::move(on_release));
}

bool settle_block_durably(AppHandle& app, tracker_core::OfflineQueue& queue, UnsavedBlocks& unsaved,
                          LatestCaptureStore& latest_capture, const FinalizedBlock& block,
                          bool show_toast) {
    const auto written = queue.enqueue(block);
    if (!written) {
        log()->error("failed to write block {} to the offline queue: {}; keeping it to retry",
                     block.block.id.to_string(), written.error().message());
        unsaved.keep(block);
    }
    if (show_toast)
        app.maybe_show_toast(block);
    if (block.thumbnail_bytes) {
        latest_capture.replace(
            LatestCapture{*block.thumbnail_bytes, block.block.screenshot_path,
                          block.block.thumbnail_path, std::nullopt, block.block.id,
                          block.block.captured_at.value_or(block.block.block_start)});
        app.emit("capture-taken", nullptr);
    }
    return written.ok();
}

void settle_blocks_remotely(AppHandle& app, const std::vector<FinalizedBlock>& blocks,
                            const Session& session, const Shared& shared,
                            const tracker_core::SupabaseClient& client,
                            const SpawnSummary& spawn_summary) {
    upload_pass(shared, client);
    if (!shared.ai_summary_enabled->load())
        return;
    for (const auto& b : blocks) {
        if (!b.screenshot_bytes)
            continue;
        spawn_summary(app, session.contract_id, b.block.id, *b.screenshot_bytes, shared.supabase,
                      shared.token_store, shared.latest_capture, shared.refresh_lock);
    }
}

}  // namespace app_lib::tick_loop
