/*
 * Connects the updater to the application: its commands, its events and its background thread.
 * start_updater builds one context whose callbacks hold the shared state and the event sender,
 * registers the commands on it and hands it to the service, which starts the checks on a copy.
 * Events pass through a sender that can be closed, so callbacks that outlive the service's stop no
 * longer touch the application handle.
 */
#include "updater/wiring/updater_wiring.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

namespace app_lib {
namespace {

using nlohmann::json;
using shell::CommandResult;
using shell::Dispatch;
using tracker_core::err;

using SharedContext = std::shared_ptr<const updater::UpdaterContext>;

nlohmann::ordered_json update_json(const std::optional<updater::AvailableUpdate>& update) {
    return update ? updater::to_json(*update) : nlohmann::ordered_json(nullptr);
}

// The manifest address from the state's Supabase URL, copied out under the state's lock.
updater::UpdateResult<std::string> manifest_url_of(const SharedState& state) {
    auto app_state = state->lock();
    if (!app_state)
        return err(updater::UpdateError{app_state.error()});
    return updater::manifest_url((*app_state)->supabase.url);
}

// The real facility, installing over the installation that `locate` finds.
std::function<updater::UpdateResult<updater::Facility>()> obtain_facility(
    SharedState state, const UpdaterOptions& options) {
    // The key, version and locator are copied because `options` is a reference that the returned
    // function may outlive. The URL is instead read from the state at each call, so a later check
    // sees a changed one.
    return [state = std::move(state), key = options.public_key_base64,
            version = options.current_version,
            locate = options.locate]() -> updater::UpdateResult<updater::Facility> {
        QUORVEL_TRY(url, manifest_url_of(state));
        QUORVEL_TRY(facility, updater::make_system_facility({url, key, version}));
        // Without a locator the facility keeps the installer it was made with.
        if (locate)
            facility.installer = updater::make_folder_installer(locate);
        return facility;
    };
}

updater::UpdaterContext make_context(const std::shared_ptr<UpdaterEvents>& events,
                                     const SharedState& state, RestartProgram restart,
                                     const UpdaterOptions& options) {
    updater::UpdaterContext context;
    context.obtain = obtain_facility(state, options);
    context.pending = options.pending;
    // Holding the sender by shared pointer keeps it valid for as long as a copy of the context
    // exists, even after the service is gone.
    context.emit_available = [events](const updater::AvailableUpdate& update) {
        events->emit("update-available", updater::to_json(update));
    };
    context.emit_progress = [events](updater::Percent percent) {
        events->emit("update-progress",
                     percent ? nlohmann::ordered_json(*percent) : nlohmann::ordered_json(nullptr));
    };
    context.tracking = [state] { return quorvel_running(state); };
    context.package_managed = options.package_managed;
    // install_update tests whether `restart` is set. Wrapping an empty one would make that test
    // succeed and then call nothing, so the field is left empty instead.
    if (restart) {
        context.restart = [restart = std::move(restart)](const std::filesystem::path& program) {
            restart(program.string());
        };
    }
    return context;
}

void register_commands(shell::CommandRegistry& commands, const SharedContext& context) {
    // Each handler holds the shared context, which therefore lives as long as the registered
    // commands do.
    commands.add("pending_update", Dispatch::Async, [context](const json&) {
        return CommandResult(update_json(updater::pending_update(*context)));
    });
    commands.add("check_for_update", Dispatch::Async, [context](const json&) -> CommandResult {
        auto found = updater::check_for_update(*context);
        if (!found)
            return err(std::move(found).error());
        return update_json(*found);
    });
    commands.add("install_update", Dispatch::Async, [context](const json&) -> CommandResult {
        auto done = updater::install_update(*context);
        if (!done)
            return err(std::move(done).error());
        // Reached when there is no restart callback or when it returns; success carries no data,
        // hence null.
        return nlohmann::ordered_json(nullptr);
    });
}

void clean_after_previous_update(const UpdaterOptions& options) {
    if (!options.locate)
        return;
    const auto installation = options.locate();
    if (installation)
        updater::clean_previous_update(*installation);
}

}  // namespace

void UpdaterEvents::emit(const std::string& event, const nlohmann::ordered_json& payload) {
    // The lock is held across the emission itself, so close() waits for one in progress, and once
    // it returns the handle is not used again here.
    std::lock_guard lock(mutex_);
    if (app_ != nullptr)
        app_->emit(event, payload);
}

void UpdaterEvents::close() {
    std::lock_guard lock(mutex_);
    app_ = nullptr;
}

UpdaterService::UpdaterService(SharedContext context, std::shared_ptr<UpdaterEvents> events,
                               updater::CheckSchedule schedule)
    : context_(std::move(context)),
      events_(std::move(events)),
      checks_(updater::spawn_background_checks(*context_, schedule)) {}

UpdaterService::~UpdaterService() {
    stop();
}

// Asks the thread to stop without waiting for it; the join comes when `checks_` is destroyed.
// Closing the sender then silences a check that is still running. Repeating the call is harmless,
// as happens when the destructor follows an explicit stop, and with no thread started the request
// does nothing.
void UpdaterService::stop() {
    checks_.request_stop();
    events_->close();
}

tracker_core::Result<bool, std::string> quorvel_running(const SharedState& state) {
    auto app_state = state->lock();
    if (!app_state)
        return err(app_state.error());
    return (*app_state)->tracking->occupied();
}

std::shared_ptr<UpdaterService> start_updater(shell::CommandRegistry& commands, AppHandle& app,
                                              const SharedState& state, RestartProgram restart,
                                              UpdaterOptions options) {
    // Runs before the commands are registered and the checks start, so the cleanup cannot overlap
    // with an installation begun through them.
    clean_after_previous_update(options);
    auto events = std::make_shared<UpdaterEvents>(app);
    auto context = std::make_shared<const updater::UpdaterContext>(
        make_context(events, state, std::move(restart), options));
    register_commands(commands, context);
    return std::make_shared<UpdaterService>(std::move(context), std::move(events),
                                            options.schedule);
}

}  // namespace app_lib
