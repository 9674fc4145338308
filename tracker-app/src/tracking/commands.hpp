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

// How long stopping waits for the tick loop to queue its last blocks.
inline constexpr std::chrono::milliseconds kShutdownWait{5000};

// {"contractId", "weeklyLimitHours" (number or null), "memo", "aiSummaryEnabled"} → null.
// Spawns the tick loop and tints the tray; refused with "already tracking" while a run is
// recording or still ending after a stop. `app` must outlive the loop. The overload with
// options sets the loop's clock, periods and surroundings (the other uses the defaults).
TrackingCommandResult start_tracking(const SharedState& state, AppHandle& app,
                                     const nlohmann::json& args);
TrackingCommandResult start_tracking(const SharedState& state, AppHandle& app,
                                     const nlohmann::json& args, tick_loop::Options options);

// No arguments → null; stops the quorvel (StopReason::Stopped) and always untints the tray.
TrackingCommandResult stop_tracking(const SharedState& state, AppHandle& app);

// {"contractId": UUID or null} → {"tracking", "today_tracked_secs", "today_amount",
// "sync_pending"}. "tracking" is true while a run records or is still ending after a stop,
// and false as soon as a run that ended by itself has left its slot.
TrackingCommandResult get_status(const SharedState& state, const nlohmann::json& args);

// Gives the running quorvel the reason (its recorded time ends at this moment) and waits at
// most `wait` for its loop to end. A loop that needs longer stays in the slot, read as
// tracking, until it has settled its last blocks.
tracker_core::Status<ShutdownError> shutdown_tracking(
    TrackingSlot& tracking, StopReason reason, std::chrono::milliseconds wait = kShutdownWait);

// The same, reaching the tracking field through the state's lock.
tracker_core::Status<ShutdownError> shutdown_tracking_from_state(
    const SharedState& state, StopReason reason, std::chrono::milliseconds wait = kShutdownWait);

// At exit: writes the blocks the queue refused earlier, retrying until the deadline, and
// reports those still unwritten then as lost.
void write_unsaved_before_exit(const SharedState& state,
                               std::chrono::steady_clock::time_point deadline);

}  // namespace app_lib
