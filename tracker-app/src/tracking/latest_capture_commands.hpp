#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "state/state.hpp"
#include "tracker_core/result.hpp"

// The commands of the popover's capture card.
namespace app_lib {

// The latest capture's view, or null when this run has taken none.
tracker_core::Result<nlohmann::ordered_json, std::string> get_latest_capture(
    const SharedState& state);

// Removes the latest capture from the offline queue, its objects from the bucket and marks
// its row deleted, all under the sync lock; null on success, otherwise the error text. The
// card is cleared only when every step succeeded.
tracker_core::Result<nlohmann::ordered_json, std::string> delete_latest_capture(
    const SharedState& state);

}  // namespace app_lib
