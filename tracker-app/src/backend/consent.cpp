#include "backend/consent.hpp"

#include "tracker_core/logging.hpp"
#include "tracker_core/portal.hpp"
#include "tracker_core/supabase.hpp"

namespace app_lib {
namespace {

using Json = nlohmann::json;
using tracker_core::err;

}  // namespace

tracker_core::Status<std::string> record_attestation(const token_refresh::Backend& backend) {
    const std::string url =
        tracker_core::portal_endpoint(config::resolve_portal_url(), "/api/portal/consent");
    const nlohmann::ordered_json body = {{"documents", {"capture"}}};
    QUORVEL_TRY(answer, token_refresh::post_portal_json_with_refresh(backend, url, body));
    (void)answer;
    return tracker_core::ok_unit;
}

tracker_core::Result<nlohmann::ordered_json, std::string> capture_attestation_needed(
    const SharedState& state) {
    QUORVEL_TRY(copy, copy_backend(state));
    const tracker_core::SupabaseClient& client = *copy.client;
    const token_refresh::Backend backend{client, *copy.token_store, *copy.refresh_lock};
    const auto rows = token_refresh::select_rows_with_refresh(
        backend, "policy_consents", "document=eq.capture&select=document");
    if (!rows) {
        tracker_core::logger("app_lib::commands")
            ->warn(
                "capture attestation check could not reach the network, treating as not "
                "needed: {}",
                rows.error());
        return nlohmann::ordered_json(false);
    }
    return nlohmann::ordered_json(rows->empty());
}

tracker_core::Result<nlohmann::ordered_json, std::string> record_capture_attestation(
    const SharedState& state) {
    QUORVEL_TRY(copy, copy_backend(state));
    const tracker_core::SupabaseClient& client = *copy.client;
    const token_refresh::Backend backend{client, *copy.token_store, *copy.refresh_lock};
    QUORVEL_TRY(done, record_attestation(backend));
    (void)done;
    return nlohmann::ordered_json(nullptr);
}

}  // namespace app_lib
