#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tracker_core/result.hpp>

namespace portal {

// The summary model: an OpenAI-compatible chat-completions service.
struct AiConfig {
    std::string base_url;  // without trailing "/"; "/chat/completions" is appended
    std::string key;
    std::string model;
};

struct Config {
    std::string database_url;               // PORTAL_DATABASE_URL, a libpq connection string
    std::string supabase_url;               // SUPABASE_URL without trailing "/"
    std::string secret_key;                 // SUPABASE_SECRET_KEY
    std::optional<std::string> jwt_secret;  // SUPABASE_JWT_SECRET
    std::string host = "127.0.0.1";         // PORTAL_LISTEN
    int port = 8787;
    std::optional<AiConfig> ai;  // PORTAL_AI_URL, PORTAL_AI_KEY, PORTAL_AI_MODEL: all or none

    std::string issuer() const { return supabase_url + "/auth/v1"; }
};

// Reads one variable; nullopt when unset.
using Environment = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
Environment process_environment();

// The configuration, or one line saying which variable is missing or malformed and why.
tracker_core::Result<Config, std::string> load_config(const Environment& env);

}  // namespace portal
