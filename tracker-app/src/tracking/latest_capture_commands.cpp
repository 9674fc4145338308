#include "tracking/latest_capture_commands.hpp"

#include "account/token_refresh.hpp"
#include "tracker_core/clock.hpp"
#include "tracker_core/logging.hpp"
#include "tracker_core/supabase.hpp"
#include "tracker_core/sync.hpp"

namespace app_lib {
namespace {

using tracker_core::err;
using CommandResult = tracker_core::Result<nlohmann::ordered_json, std::string>;

std::string remote_failure(const std::string& cause) {
    return "The local screenshot was removed, but removing it from the server failed (" + cause +
           "). The 10-minute interval it proves may still be billed — you can remove it from the "
           "portal to be sure.";
}

// The objects, then the row marked deleted; the first failure's text.
tracker_core::Status<std::string> remove_remotely(const token_refresh::Backend& backend,
                                                  const LatestCapture& capture) {
    for (const auto& path : {capture.screenshot_path, capture.thumbnail_path}) {
        if (!path)
            continue;
        QUORVEL_TRY(deleted, token_refresh::delete_object_with_refresh(
                                 backend, tracker_core::kScreenshotBucket, *path));
        (void)deleted;
    }
    nlohmann::ordered_json body;
    body["deleted_at"] = tracker_core::format_rfc3339_offset(tracker_core::SystemClock().now());
    return token_refresh::patch_row_with_refresh(backend, tracker_core::kTimeBlocksTable,
                                                 "id=eq." + capture.block_id.to_string(), body);
}

}  // namespace

CommandResult get_latest_capture(const SharedState& state) {
    std::shared_ptr<LatestCaptureStore> store;
    {
        auto app_state = state->lock();
        if (!app_state)
            return err(app_state.error());
        store = (*app_state)->latest_capture;
    }
    const std::optional<LatestCapture> latest = store->get();
    if (!latest)
        return nlohmann::ordered_json(nullptr);
    return to_view(*latest);
}

CommandResult delete_latest_capture(const SharedState& state) {
    std::optional<LatestCapture> capture;
    std::shared_ptr<tracker_core::OfflineQueue> queue;
    std::shared_ptr<UnsavedBlocks> unsaved;
    config::SupabaseConfig supabase;
    std::shared_ptr<tracker_core::TokenStore> store;
    std::shared_ptr<std::mutex> refresh_lock;
    std::shared_ptr<std::mutex> sync_lock;
    std::shared_ptr<LatestCaptureStore> latest_field;
    {
        auto app_state = state->lock();
        if (!app_state)
            return err(app_state.error());
        const AppState& s = **app_state;
        capture = s.latest_capture->get();
        if (!capture)
            return err(std::string("no capture to delete"));
        queue = s.queue;
        unsaved = s.unsaved_blocks;
        supabase = s.supabase;
        store = s.token_store;
        refresh_lock = s.refresh_lock;
        sync_lock = s.sync_lock;
        latest_field = s.latest_capture;
    }

    // Held to the end so that no upload pass can send this block while it is deleted.
    std::lock_guard hold(*sync_lock);
    // A block the queue refused is kept among the unsaved blocks until a later write; it is
    // dropped there first, so that a write cannot move it into the queue behind the discard.
    const bool was_unsaved = unsaved && unsaved->discard(capture->block_id);
    const auto discarded = queue->discard(capture->block_id);
    if (!discarded)
        return err(discarded.error().message());
    tracker_core::logger("app_lib::commands")
        ->info(
            "delete_latest_capture: local queue row for block {} discarded={}; proceeding to "
            "remote cleanup unconditionally",
            capture->block_id.to_string(), *discarded || was_unsaved);

    const tracker_core::SupabaseClient client(supabase.url, supabase.publishable_key);
    const auto removed = remove_remotely({client, *store, *refresh_lock}, *capture);
    if (!removed)
        return err(remote_failure(removed.error()));
    latest_field->clear();
    return nlohmann::ordered_json(nullptr);
}

}  // namespace app_lib
