#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account/config.hpp"
#include "state/backend_contact.hpp"
#include "state/guarded.hpp"
#include "state/latest_capture.hpp"
#include "state/pending_sign_in.hpp"
#include "state/tracking_run.hpp"
#include "state/unsaved_blocks.hpp"
#include "tracker_core/capture.hpp"
#include "tracker_core/idle.hpp"
#include "tracker_core/queue.hpp"
#include "tracker_core/result.hpp"
#include "tracker_core/supabase.hpp"
#include "tracker_core/token_store.hpp"

namespace app_lib {

// One long-lived backend client for the application's reads, so that they reuse the client's
// kept-alive connections instead of connecting (and, against a real backend, negotiating TLS)
// for every request. Rebuilt only when the configuration it serves changes. Thread-safe.
class SharedClient {
  public:
    std::shared_ptr<const tracker_core::SupabaseClient> for_config(
        const config::SupabaseConfig& supabase);

  private:
    std::mutex mutex_;
    config::SupabaseConfig made_for_;
    std::shared_ptr<const tracker_core::SupabaseClient> client_;
};

// The one shared state of the application. Its fields are plain values copied out under
// the state's lock, or shared objects that carry their own synchronisation.
struct AppState {
    config::SupabaseConfig supabase;
    std::shared_ptr<tracker_core::TokenStore> token_store;
    std::shared_ptr<SharedClient> client = std::make_shared<SharedClient>();
    std::shared_ptr<tracker_core::OfflineQueue> queue;
    // Where an unreadable queue file found at start was kept; the status shows it.
    std::optional<std::string> queue_set_aside;
    // Blocks the queue refused, kept until it takes them (set with the queue).
    std::shared_ptr<UnsavedBlocks> unsaved_blocks;
    std::shared_ptr<TrackingSlot> tracking = std::make_shared<TrackingSlot>();
    std::shared_ptr<tracker_core::LastInputSource> last_input;
    std::shared_ptr<const tracker_core::IdleWatcher> idle_watcher;
    std::shared_ptr<std::mutex> refresh_lock = std::make_shared<std::mutex>();
    std::shared_ptr<std::mutex> sync_lock = std::make_shared<std::mutex>();
    std::shared_ptr<PendingSignIn> pending_auth_state = std::make_shared<PendingSignIn>();
    std::shared_ptr<LatestCaptureStore> latest_capture = std::make_shared<LatestCaptureStore>();
    std::shared_ptr<std::atomic<bool>> ai_summary_enabled =
        std::make_shared<std::atomic<bool>>(false);
    // The outcome of the last real request to the backend; the popover's Online/Offline.
    std::shared_ptr<BackendContact> backend_contact = std::make_shared<BackendContact>();
};

using SharedState = std::shared_ptr<Guarded<AppState>>;

// What a backend call copies out of the state, so that no request runs under its lock.
struct BackendCopy {
    config::SupabaseConfig supabase;
    std::shared_ptr<const tracker_core::SupabaseClient> client;  // for `supabase`
    std::shared_ptr<tracker_core::TokenStore> token_store;
    std::shared_ptr<std::mutex> refresh_lock;
    std::shared_ptr<std::atomic<bool>> ai_summary_enabled;
};

// The copy, or the poisoned-lock text.
tracker_core::Result<BackendCopy, std::string> copy_backend(const SharedState& state);

// What building the state needs from outside; the application passes the real ones, tests
// their own.
struct StateInputs {
    config::SupabaseConfig supabase;
    std::filesystem::path data_dir;
    std::shared_ptr<tracker_core::TokenStore> token_store;
    std::shared_ptr<tracker_core::LastInputSource> last_input;
};

// Creates the data directory, loads the settings (for the idle threshold), opens the queue
// and assembles the state. The error is one of the fixed start-up texts.
tracker_core::Result<SharedState, std::string> make_state(StateInputs inputs);

}  // namespace app_lib
