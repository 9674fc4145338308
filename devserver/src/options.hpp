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
    bool show_help = false;
};

// Parses the command line (without the program name); the error is a one-line message.
tracker_core::Result<Options, std::string> parse_options(const std::vector<std::string>& args);

std::string usage_text();

// 127.0.0.0/8, ::1 or "localhost".
bool is_loopback_host(const std::string& host);

}  // namespace devserver
