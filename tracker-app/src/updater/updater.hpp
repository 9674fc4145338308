#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "local/pause.hpp"
#include "tracker_core/result.hpp"
#include "updater/facility.hpp"
#include "updater/progress.hpp"

// When the application checks for updates, what it remembers and tells the views, and the
// installation command with its refusals. Log target "app_lib::updater".
namespace app_lib::updater {

inline constexpr std::string_view kUnreachableSentence =
    "Couldn't reach the update service. Check your connection and try again.";
inline constexpr std::string_view kInstallFailedSentence =
    "The update couldn't be installed. Please try again.";
inline constexpr std::string_view kTrackingSentence =
    "A quorvel is running. End it first \u2014 installing an update restarts the app.";
inline constexpr std::string_view kWithdrawnSentence =
    "No update is available any more \u2014 this is the latest version.";
inline constexpr std::string_view kPackageManagedSentence =
    "This copy of Quorvel is updated by your system's package manager.";

// An update on offer, as the views see it.
struct AvailableUpdate {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;

    bool operator==(const AvailableUpdate&) const = default;
};

// {"version", "current_version", "notes"} in that order; notes null when absent.
nlohmann::ordered_json to_json(const AvailableUpdate& update);

// The result of the most recent successful check, replaced as a whole under its mutex.
class PendingUpdate {
  public:
    std::optional<AvailableUpdate> get() const;
    void set(std::optional<AvailableUpdate> update);

  private:
    mutable std::mutex mutex_;
    std::optional<AvailableUpdate> value_;
};

// The process-wide pending update.
extern PendingUpdate PENDING;

// What the checks and the installation need of the rest of the application.
struct UpdaterContext {
    // Builds the update facility (the manifest address, the public key, the running version).
    std::function<UpdateResult<Facility>()> obtain;
    PendingUpdate* pending = &PENDING;
    // Emits "update-available" to every view; a failure to emit is the emitter's to ignore.
    std::function<void(const AvailableUpdate&)> emit_available;
    // Emits "update-progress" with a whole percentage or null.
    std::function<void(Percent)> emit_progress;
    // Whether a session is being tracked, read under the application state's lock; the
    // error is the command's failure text (a poisoned lock).
    std::function<tracker_core::Result<bool, std::string>()> tracking;
    // Restarts into the freshly installed program; does not return in the application.
    std::function<void(const std::filesystem::path& program)> restart;
    // The running copy was installed by the system's package manager, which alone updates
    // it: nothing is checked or offered, and both commands answer kPackageManagedSentence.
    bool package_managed = false;
};

// Logs "<context>: <error>" at warn level and returns only the user sentence.
std::string without_detail(std::string_view context, const UpdateError& error,
                           std::string_view sentence);

// One check: replaces the pending update with what was found (or empties it) and emits
// "update-available" when something was found. A failure leaves the pending update alone.
UpdateResult<std::optional<AvailableUpdate>> check(const UpdaterContext& context);

// One pass of the background task: a check and its log line.
void background_check(const UpdaterContext& context);

// The `check_for_update` command: an update or none, or the user sentence on failure
// (kPackageManagedSentence, without a check, for a copy the package manager updates).
tracker_core::Result<std::optional<AvailableUpdate>, std::string> check_for_update(
    const UpdaterContext& context);

// The `pending_update` command.
std::optional<AvailableUpdate> pending_update(const UpdaterContext& context);

// The `install_update` command: refuses while tracking, checks again, downloads with
// progress, verifies, installs and restarts. Returns only when `restart` returns (never in
// the application) or with the user sentence of the failure.
tracker_core::Status<std::string> install_update(const UpdaterContext& context);

struct CheckSchedule {
    std::chrono::milliseconds first{std::chrono::seconds(45)};
    std::chrono::milliseconds interval{std::chrono::seconds(21'600)};
    Pause pause = interruptible_pause;
};

// The background task: waits `first`, then runs background_check every `interval` after
// the previous one finished, until the thread is asked to stop (joined on destruction). For
// a copy the package manager updates it only logs that and ends.
std::jthread spawn_background_checks(UpdaterContext context, CheckSchedule schedule = {});

}  // namespace app_lib::updater
