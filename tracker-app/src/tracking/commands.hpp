#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "state/app_handle.hpp"
#include "state/state.hpp"
#include "tracker_core/result.hpp"
#include "tracking/tick_loop.hpp"

// The tracking commands of the popover and the one way any part of the application stops a
// running quorvel.
namespace app_lib {

// Results keep their keys in the order they were set, as the views receive them.
using TrackingCommandResult = tracker_core::Result<nlohmann::ordered_json, std::string>;

// Why a quorvel could not be stopped; texts "not tracking" and "tracking state is poisoned".
enum class ShutdownError { NotTracking, Poisoned };
std::string message(ShutdownError error);

// How long stopping waits for the tick task to queue its last blocks.
inline constexpr std::chrono::milliseconds kShutdownWait{5000};

// {"contractId", "weeklyLimitHours" (number or null), "memo", "aiSummaryEnabled"} → null.
// Spawns the tick loop and tints the tray. `app` must outlive the loop. The overload with
// options sets the loop's clock, periods and surroundings (the other uses the defaults).
TrackingCommandResult start_tracking(const SharedState& state, AppHandle& app,
                                     const nlohmann::json& args);
TrackingCommandResult start_tracking(const SharedState& state, AppHandle& app,
                                     const nlohmann::json& args, tick_loop::Options options);

// No arguments → null; stops the quorvel (StopReason::Stopped) and always untints the tray.
TrackingCommandResult stop_tracking(const SharedState& state, AppHandle& app);

// {"contractId": UUID or null} → {"tracking", "today_tracked_secs", "today_amount",
// "sync_pending"}.
TrackingCommandResult get_status(const SharedState& state, const nlohmann::json& args);

// Takes the handle out of the field, sends the reason and waits at most `wait` for the tick
// task to end (on time-out the task finishes on its own).
tracker_core::Status<ShutdownError> shutdown_tracking(
    TrackingField& tracking, StopReason reason, std::chrono::milliseconds wait = kShutdownWait);

// The same, reaching the tracking field through the state's lock.
tracker_core::Status<ShutdownError> shutdown_tracking_from_state(
    const SharedState& state, StopReason reason, std::chrono::milliseconds wait = kShutdownWait);

// At exit: writes the blocks the queue refused earlier, retrying until the deadline, and
// reports those still unwritten then as lost.
void write_unsaved_before_exit(const SharedState& state,
                               std::chrono::steady_clock::time_point deadline);

}  // namespace app_lib
