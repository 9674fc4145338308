#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Configuration from the environment, each variable falling back to a default fixed when
// the application is built.
namespace app_lib::config {

// Reads one environment variable: its bytes as set, or absent when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> process_env(const std::string& name);

// The build-time defaults.
struct Defaults {
    std::string supabase_url;
    std::string publishable_key;
    std::string portal_url;
};
const Defaults& build_defaults();

// Where the backend lives and the key it expects.
struct SupabaseConfig {
    std::string url;
    std::string publishable_key;

    bool operator==(const SupabaseConfig&) const = default;
};

// The value as read when it is set, valid UTF-8 and not empty once white space is trimmed
// from both ends; otherwise the fallback.
std::string pick(const std::optional<std::string>& value, std::string_view fallback);

// "SUPABASE_URL" and "SUPABASE_PUBLISHABLE_KEY", each through `pick`.
SupabaseConfig resolve(const EnvLookup& env = process_env,
                       const Defaults& defaults = build_defaults());

// "PORTAL_URL" through `pick`, without any trailing "/".
std::string resolve_portal_url(const EnvLookup& env = process_env,
                               const Defaults& defaults = build_defaults());

// `url` for a log line: its scheme, host, port and path, without a user name or password
// before the host, and without its query or fragment.
std::string address_only(std::string_view url);

// Whether "QUORVEL_PRESENTATION" asks for presentation mode: false when unset, not valid
// UTF-8, or (trimmed, ASCII lower-cased) empty, "0", "no", "off" or "false".
bool presentation_mode(const EnvLookup& env = process_env);

}  // namespace app_lib::config
