#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tracker_core/result.hpp"
#include "tracker_core/supabase.hpp"
#include "tracker_core/token_refresh.hpp"
#include "tracker_core/token_store.hpp"

// Backend calls that renew the tokens once on a 401 and repeat the request once. Each
// answers its value or the display text of the failure; "not signed in" when no pair is
// stored.
namespace app_lib::token_refresh {

inline constexpr const char* kNotSignedIn = "not signed in";

// Everything a refresh-aware call needs besides its own arguments.
struct Backend {
    const tracker_core::SupabaseClient& client;
    tracker_core::TokenStore& store;
    tracker_core::RefreshLock& refresh_lock;
};

tracker_core::Result<nlohmann::json, std::string> select_rows_with_refresh(const Backend& backend,
                                                                           std::string_view table,
                                                                           std::string_view query);

tracker_core::Status<std::string> patch_row_with_refresh(const Backend& backend,
                                                         std::string_view table,
                                                         std::string_view query,
                                                         const nlohmann::ordered_json& body);

tracker_core::Status<std::string> delete_object_with_refresh(const Backend& backend,
                                                             std::string_view bucket,
                                                             std::string_view path);

// POST of a JSON body to a portal URL with the bearer token; the answer's JSON.
tracker_core::Result<nlohmann::json, std::string> post_portal_json_with_refresh(
    const Backend& backend, const std::string& url, const nlohmann::ordered_json& body);

// The same with PATCH.
tracker_core::Result<nlohmann::json, std::string> patch_portal_json_with_refresh(
    const Backend& backend, const std::string& url, const nlohmann::ordered_json& body);

}  // namespace app_lib::token_refresh
