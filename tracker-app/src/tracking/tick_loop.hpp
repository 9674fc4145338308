#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/config.hpp"
#include "local/settings.hpp"
#include "state/app_handle.hpp"
#include "state/guarded.hpp"
#include "state/latest_capture.hpp"
#include "state/state.hpp"
#include "state/tracking_run.hpp"
#include "state/unsaved_blocks.hpp"
#include "tracker_core/capture.hpp"
#include "tracker_core/clock.hpp"
#include "tracker_core/idle.hpp"
#include "tracker_core/model.hpp"
#include "tracker_core/queue.hpp"
#include "tracker_core/supabase.hpp"
#include "tracker_core/token_store.hpp"
#include "tracker_core/uuid.hpp"

// The task that runs one quorvel: ticks the session engine, makes every closed block durable
// in the offline queue, uploads at once, keeps the latest capture current and reports to the
// views through "sync-status", "capture-taken" and "tracking-ended".
namespace app_lib::tick_loop {

// Starts a detached per-capture summary task (the application's is app_lib::spawn_summary).
using SpawnSummary = std::function<void(
    AppHandle& app, tracker_core::Uuid contract_id, tracker_core::Uuid block_id,
    tracker_core::Bytes screenshot, config::SupabaseConfig supabase,
    std::shared_ptr<tracker_core::TokenStore> token_store,
    std::shared_ptr<LatestCaptureStore> latest_capture, std::shared_ptr<std::mutex> refresh_lock)>;

// Time and surroundings of the loop. Empty functions mean the application's own: the
// settings file and app_lib::spawn_summary.
struct Options {
    std::shared_ptr<tracker_core::Clock> clock = std::make_shared<tracker_core::SystemClock>();
    std::chrono::milliseconds tick_interval{5000};
    std::chrono::milliseconds weekly_interval{300000};
    std::function<settings::Settings()> load_settings;
    SpawnSummary spawn_summary;
};

// What the user chose for this quorvel.
struct Session {
    tracker_core::Uuid contract_id;
    std::optional<double> weekly_limit_hours;
    std::string memo;  // trimmed
};

// The shared parts of the application state that the loop works with.
struct Shared {
    config::SupabaseConfig supabase;
    std::shared_ptr<tracker_core::TokenStore> token_store;
    std::shared_ptr<tracker_core::OfflineQueue> queue;
    std::shared_ptr<UnsavedBlocks> unsaved_blocks;
    std::shared_ptr<tracker_core::LastInputSource> last_input;
    std::shared_ptr<const tracker_core::IdleWatcher> idle_watcher;
    std::shared_ptr<std::mutex> refresh_lock;
    std::shared_ptr<std::mutex> sync_lock;
    std::shared_ptr<LatestCaptureStore> latest_capture;
    std::shared_ptr<std::atomic<bool>> ai_summary_enabled;
};

// Copies and clones the loop's parts out of the state (the caller holds its lock).
Shared copy_shared(const AppState& state);

// Runs one quorvel until the engine ends it (idle, sleep) or the run's stop token is set.
// Once several things are due, a stop is handled first, then a tick, then the weekly
// refresh. The engine reads the run's clock, which stands still from the moment the stop was
// asked for. A run that ends by itself releases its slot before it tells the views. An
// exception ends the quorvel too: it is logged, the blocks held are kept, and unless a stop
// was asked for the views get "tracking-ended" with the reason "error" and the tray is reset;
// then it is rethrown. `app` must outlive the loop.
void run(AppHandle& app, Session session, Shared shared, TrackingRun::Control& control,
         Options options = {});

// Starts `run` on a run of its own (see TrackingRun for `on_release`).
std::shared_ptr<TrackingRun> spawn(AppHandle& app, Session session, Shared shared,
                                   Options options = {}, std::function<void()> on_release = {});

// Writes the block to the offline queue (a failed write is logged and the block handed to
// `unsaved`, which keeps writing it), shows its toast when asked and, when it has a
// thumbnail, makes it the latest capture and emits "capture-taken". The block is in the
// queue or in `unsaved` before it is offered as the latest capture, so a deletion finds it.
// Answers whether the block is in the queue.
bool settle_block_durably(AppHandle& app, tracker_core::OfflineQueue& queue, UnsavedBlocks& unsaved,
                          LatestCaptureStore& latest_capture,
                          const tracker_core::FinalizedBlock& block, bool show_toast);

// One upload pass over the whole queue under the sync lock (its outcome is ignored), then a
// summary task for every given block with a screenshot when AI summaries are on.
void settle_blocks_remotely(AppHandle& app, const std::vector<tracker_core::FinalizedBlock>& blocks,
                            const Session& session, const Shared& shared,
                            const tracker_core::SupabaseClient& client,
                            const SpawnSummary& spawn_summary);

}  // namespace app_lib::tick_loop
