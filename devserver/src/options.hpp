#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tracker_core/result.hpp>
#include <vector>

namespace devserver {

// The development publishable key used when none is given; printed at start.
inline constexpr const char* kDefaultPublishableKey = "sb_publishable_quorvel_devserver_local";

struct Options {
    std::string host = "127.0.0.1";
    int port = 54321;
    std::filesystem::path data_dir = "./devserver-data";
    bool seed_demo = false;
    std::string publishable_key = kDefaultPublishableKey;
    std::optional<std::string> admin_token;
    std::int64_t access_ttl_secs = 3600;
    std::int64_t refresh_reuse_secs = 10;
    // Its authorize page signs anyone in as the demo user: only loopback addresses unless
    // this is set.
    bool allow_remote = false;
    // A PEM EC P-256 private key that signs the access tokens; without it one is generated
    // once and kept in the data folder.
    std::optional<std::filesystem::path> jwt_key_file;
    // The secret (service) key of the auth admin API and of storage signing; without it
    // those answer as to a caller without rights.
    std::optional<std::string> secret_key;
    // The demo user's password for the password grant; without it that user has none.
    std::optional<std::string> demo_password;
    // The base URL clients use; "http://HOST:PORT" when not given. Tokens name
    // "<public URL>/auth/v1" as their issuer.
    std::optional<std::string> public_url;
    // How long an address waits before it is sent another one-time code.
    std::int64_t otp_interval_secs = 60;
    // A libpq connection string or URL of the project's PostgreSQL database (migrated with
    // supabase/migrations); the REST tables and views are then served from it.
    std::optional<std::string> database_url;
    bool show_help = false;
};

// The environment variables that stand in for --secret-key and --demo-password, so that
// secrets need not appear on a command line.
inline constexpr const char* kSecretKeyEnv = "QUORVEL_DEVSERVER_SECRET_KEY";
inline constexpr const char* kDemoPasswordEnv = "QUORVEL_DEVSERVER_DEMO_PASSWORD";

// Parses the command line (without the program name); the error is a one-line message.
// `env` looks up an environment variable (nullptr when unset); flags win over it.
tracker_core::Result<Options, std::string> parse_options(const std::vector<std::string>& args,
                                                         const char* (*env)(const char*) = nullptr);

std::string usage_text();

// 127.0.0.0/8, ::1 or "localhost".
bool is_loopback_host(const std::string& host);

}  // namespace devserver
