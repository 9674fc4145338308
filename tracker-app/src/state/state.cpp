#include "state/state.hpp"

#include "local/data_dir.hpp"
#include "local/settings.hpp"
#include "tracker_core/clock.hpp"
#include "tracker_core/logging.hpp"

namespace app_lib {

tracker_core::Result<SharedState, std::string> make_state(StateInputs inputs) {
    if (!data_dir::create_private(inputs.data_dir)) {
        return tracker_core::err(std::string("failed to create app data dir"));
    }
    const settings::Settings loaded = settings::load(inputs.data_dir / "settings.json");
    // An unreadable file is kept aside and replaced, so new blocks stay durable.
    auto queue = tracker_core::OfflineQueue::open_or_set_aside(inputs.data_dir / "queue.sqlite3",
                                                               tracker_core::SystemClock().now());
    if (!queue) {
        tracker_core::logger("app_lib::state")->error("{}", queue.error().message());
        return tracker_core::err(std::string("failed to open offline queue"));
    }

    AppState state;
    state.supabase = std::move(inputs.supabase);
    state.token_store = std::move(inputs.token_store);
    if (queue->set_aside)
        state.queue_set_aside = queue->set_aside->kept_as.string();
    state.queue = std::shared_ptr<tracker_core::OfflineQueue>(std::move(queue->queue));
    // Blocks a crash left in side files (the queue could not take them) go in before anything
    // else reads or writes the queue.
    auto side_files = std::make_shared<const tracker_core::SideFiles>(inputs.data_dir);
    (void)side_files->merge_into(*state.queue);
    state.unsaved_blocks =
        std::make_shared<UnsavedBlocks>(state.queue, UnsavedBlocks::Timing{}, side_files);
    state.last_input = std::move(inputs.last_input);
    state.idle_watcher =
        std::make_shared<const tracker_core::IdleWatcher>(tracker_core::IdleWatcher{
            std::chrono::seconds{static_cast<std::int64_t>(loaded.idle_threshold_minutes) * 60}});
    return std::make_shared<Guarded<AppState>>(std::move(state));
}

std::shared_ptr<const tracker_core::SupabaseClient> SharedClient::for_config(
    const config::SupabaseConfig& supabase) {
    std::lock_guard lock(mutex_);
    if (!client_ || made_for_ != supabase) {
        client_ = std::make_shared<const tracker_core::SupabaseClient>(supabase.url,
                                                                       supabase.publishable_key);
        made_for_ = supabase;
    }
    return client_;
}

tracker_core::Result<BackendCopy, std::string> copy_backend(const SharedState& state) {
    QUORVEL_TRY(held, state->lock());
    return BackendCopy{held->supabase, held->client->for_config(held->supabase), held->token_store,
                       held->refresh_lock, held->ai_summary_enabled};
}

}  // namespace app_lib
