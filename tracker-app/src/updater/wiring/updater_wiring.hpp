#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "local/installed_copy.hpp"
#include "shell/command_registry.hpp"
#include "shell/version.hpp"
#include "state/app_handle.hpp"
#include "state/state.hpp"
#include "tracker_core/result.hpp"
#include "updater/facility.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

// The updater as the running application uses it: its configuration from the state and the
// build, its events to the views, its three commands and the background checks.
namespace app_lib {

// Replaces the application with the freshly installed program (an absolute path). Called at
// most once, on a background task, after the new version has been swapped in; the command
// that called it answers null if it returns. It must make the event loop end the normal way
// (the exit path that stops a running quorvel and queues its last block), and once the
// event loop has returned and the Qt application with its single-instance server is gone,
// replace the process with `program` (updater::restart_into(program, {})), logging and
// exiting with a failure code if that exec fails.
using RestartProgram = std::function<void(std::string program)>;

// What the updater takes from the build and the process; tests put their own.
struct UpdaterOptions {
    // Base64 of the minisign public key text; empty: every check fails, nothing installs.
    std::string public_key_base64{updater::build_public_key()};
    std::string current_version{shell::app_version()};
    updater::CheckSchedule schedule{};
    updater::PendingUpdate* pending = &updater::PENDING;
    // The installation that an update replaces and whose leftovers are cleaned at start-up.
    std::function<updater::InstallResult<updater::Installation>()> locate =
        updater::locate_running_installation;
    // Whether the running copy is an installed one, which the package manager updates.
    bool package_managed = installed_copy::running_system_desktop_entry().has_value();
};

// The updater's events to the views, which can be switched off for good while the views
// are going away: after close() nothing more reaches the AppHandle.
class UpdaterEvents {
  public:
    explicit UpdaterEvents(AppHandle& app) : app_(&app) {}

    void emit(const std::string& event, const nlohmann::ordered_json& payload);
    // Waits for an emission in progress, then drops every later one.
    void close();

  private:
    std::mutex mutex_;
    AppHandle* app_;
};

// The updater's context, shared with the commands, and the background check thread.
class UpdaterService {
  public:
    UpdaterService(std::shared_ptr<const updater::UpdaterContext> context,
                   std::shared_ptr<UpdaterEvents> events, updater::CheckSchedule schedule);
    // stop(), then waits for a check in progress to finish.
    ~UpdaterService();
    UpdaterService(const UpdaterService&) = delete;
    UpdaterService& operator=(const UpdaterService&) = delete;

    const updater::UpdaterContext& context() const { return *context_; }

    // Ends the background checks' wait and closes the events, without waiting: call it while
    // the application shuts down, before the AppHandle and the views go.
    void stop();

  private:
    std::shared_ptr<const updater::UpdaterContext> context_;
    std::shared_ptr<UpdaterEvents> events_;
    std::jthread checks_;
};

// Whether a quorvel is being tracked, read under the state's lock and then the tracking
// field's; a poisoned lock gives its text.
tracker_core::Result<bool, std::string> quorvel_running(const SharedState& state);

// At start-up: removes what a previous update left beside the running installation (when it
// is a self-updating one), registers `pending_update`, `check_for_update` and
// `install_update` (all on the executor), and starts the background checks (45 s after
// launch, then every 6 hours). The manifest is looked up on the state's Supabase URL.
// Keep the service until the event loop has ended: call stop() from the shutdown task and
// destroy it after the event loop returned, before `app`.
std::shared_ptr<UpdaterService> start_updater(shell::CommandRegistry& commands, AppHandle& app,
                                              const SharedState& state, RestartProgram restart,
                                              UpdaterOptions options = {});

}  // namespace app_lib
