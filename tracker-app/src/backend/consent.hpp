#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "account/token_refresh.hpp"
#include "state/state.hpp"
#include "tracker_core/result.hpp"

// The one-time attestation that the user may capture and share their screen, kept by the
// backend as a consent record for the document "capture".
namespace app_lib {

// POSTs {"documents": ["capture"]} to the portal's consent endpoint (portal URL read now);
// any JSON answer is success.
tracker_core::Status<std::string> record_attestation(const token_refresh::Backend& backend);

// Command: true while no "capture" consent row exists. Fails open: any error is logged as a
// warning (target "app_lib::commands") and answers false.
tracker_core::Result<nlohmann::ordered_json, std::string> capture_attestation_needed(
    const SharedState& state);

// Command: records the attestation; null on success, the error text otherwise.
tracker_core::Result<nlohmann::ordered_json, std::string> record_capture_attestation(
    const SharedState& state);

}  // namespace app_lib
