/*
 * Builds the portal's configuration from named variables read through a caller-supplied function,
 * so the same checks run on the process environment or on any substitute. Loading goes variable by
 * variable and stops at the first fault, whose text becomes the error. The helpers check one value
 * each, and a Config is handed out only when every check has passed.
 */
#include "config.hpp"

#include <charconv>
#include <cstdlib>

namespace portal {
namespace {

using tracker_core::err;

// Folds "set but empty" into "unset", so callers have a single case to test.
std::optional<std::string> non_empty(const Environment& env, const std::string& name) {
    auto value = env(name);
    if (value && value->empty())
        return std::nullopt;
    return value;
}

// An http:// or https:// URL with a host, without trailing "/", query or fragment.
std::optional<std::string> base_url(std::string text) {
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string::npos)
        return std::nullopt;
    const std::string scheme = text.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https")
        return std::nullopt;
    const std::string rest = text.substr(scheme_end + 3);
    // A path is allowed, but "@" is not, which keeps user names and passwords out of the URL.
    // Spaces and line breaks are refused as well.
    if (rest.empty() || rest.front() == '/' ||
        rest.find_first_of("?#@ \t\r\n") != std::string::npos) {
        return std::nullopt;
    }
    return text;
}

// Writes host and port into the configuration only after both have been checked, so a failure
// leaves the defaults untouched.
tracker_core::Status<std::string> parse_listen(const std::string& text, Config& config) {
    // The last colon separates the port because an IPv6 host contains colons itself: "[::1]:8787"
    // gives host "::1", once the brackets are removed, and port 8787.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return err(std::string("PORTAL_LISTEN must be HOST:PORT, got \"" + text + "\""));
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string port_text = text.substr(colon + 1);
    int port = -1;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The number must use up the whole text, so "80x" fails although 80 was parsed. "-1" parses
    // but is out of range, while 0 is accepted.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
        port > 65535 || port_text.empty()) {
        return err(std::string("PORTAL_LISTEN has no port between 0 and 65535: \"" + text + "\""));
    }
    config.host = host;
    config.port = port;
    return tracker_core::ok_unit;
}

tracker_core::Result<std::optional<AiConfig>, std::string> parse_ai(const Environment& env) {
    const auto url = non_empty(env, "PORTAL_AI_URL");
    const auto key = non_empty(env, "PORTAL_AI_KEY");
    const auto model = non_empty(env, "PORTAL_AI_MODEL");
    // Having none of the three is a valid result, an empty optional, and leaves the summary model
    // unconfigured; one or two of them is an error.
    if (!url && !key && !model)
        return std::optional<AiConfig>{};
    if (!url || !key || !model) {
        return err(std::string(
            "PORTAL_AI_URL, PORTAL_AI_KEY and PORTAL_AI_MODEL must be set together or not at all"));
    }
    const auto base = base_url(*url);
    if (!base)
        return err(std::string("PORTAL_AI_URL is not an http:// or https:// base URL"));
    return std::optional<AiConfig>{AiConfig{*base, *key, *model}};
}

}  // namespace

Environment process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr)
            return std::nullopt;
        return std::string(value);
    };
}

tracker_core::Result<Config, std::string> load_config(const Environment& env) {
    Config config;
    const auto database = non_empty(env, "PORTAL_DATABASE_URL");
    if (!database)
        return err(std::string("PORTAL_DATABASE_URL is not set"));
    config.database_url = *database;
    const auto supabase = non_empty(env, "SUPABASE_URL");
    if (!supabase)
        return err(std::string("SUPABASE_URL is not set"));
    const auto url = base_url(*supabase);
    if (!url)
        return err(std::string("SUPABASE_URL is not an http:// or https:// base URL"));
    config.supabase_url = *url;
    const auto secret = non_empty(env, "SUPABASE_SECRET_KEY");
    if (!secret)
        return err(std::string("SUPABASE_SECRET_KEY is not set"));
    config.secret_key = *secret;
    // Read without non_empty, so a variable that is set but empty fails the length check instead
    // of counting as unset. The length is counted in bytes.
    if (const auto jwt = env("SUPABASE_JWT_SECRET"); jwt) {
        if (jwt->size() < 32)
            return err(std::string("SUPABASE_JWT_SECRET is shorter than 32 characters"));
        config.jwt_secret = *jwt;
    }
    if (const auto listen = non_empty(env, "PORTAL_LISTEN"); listen) {
        const auto parsed = parse_listen(*listen, config);
        if (!parsed)
            return err(parsed.error());
    }
    auto ai = parse_ai(env);
    if (!ai)
        return err(ai.error());
    config.ai = std::move(ai).value();
    return config;
}

}  // namespace portal
