#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "api.hpp"
#include "config.hpp"
#include "database.hpp"
#include "deadline_server.hpp"
#include "diary_pages.hpp"
#include "jwks_cache.hpp"
#include "rate_limiter.hpp"
#include "sign_in.hpp"
#include "summary_model.hpp"

namespace portal {

// Bounds of one copy of the portal.
struct ServerLimits {
    std::size_t workers = 512;               // connections served at once
    std::size_t max_body = 8 * 1024 * 1024;  // request body bytes; larger is answered 413
    std::size_t db_connections = 16;
    std::chrono::milliseconds db_wait{5000};
    JwksTimes jwks;
    std::size_t cached_tokens = 16384;  // verified tokens whose claims are kept
    std::chrono::milliseconds auth_timeout{5000};
    // Below the application's own 15-second limit on a portal call.
    std::chrono::milliseconds model_timeout{12000};
    int summary_burst = 10;
    std::chrono::milliseconds summary_interval{6000};
    ConnectionLimits connection;
};

// The HTTP service: routes, token checks, one log line per request.
class PortalServer {
  public:
    explicit PortalServer(Config config, ServerLimits limits = {});

    // The port bound (the chosen one for port 0), or -1.
    int bind();
    // Serves until stop(); false when serving failed.
    bool run();
    // Stops accepting and lets requests in progress finish.
    void stop();

  private:
    void add_routes();
    ApiResult<Claims> authenticate(const httplib::Request& req) const;
    // Size and token of an /api/ request before its body is read; false when it was answered.
    bool screen_api_request(const httplib::Request& req, httplib::Response& res) const;
    std::optional<JwksDocument> fetch_jwks();
    // Whether the database answers, asked at most once a second however often it is asked.
    bool database_ready();

    Config config_;
    ServerLimits limits_;
    tracker_core::http::Client auth_client_;
    JwksCache jwks_;
    TokenVerifier verifier_;
    Database db_;
    SummaryModel model_;
    RateLimiter summary_limit_;
    Services services_;
    SignIn sign_in_;
    DiaryPages diary_;
    DeadlineServer http_;
    int listen_socket_ = -1;
    std::mutex ready_mutex_;
    std::optional<std::chrono::steady_clock::time_point> ready_checked_;
    bool ready_ = false;
    bool ready_checking_ = false;
};

}  // namespace portal
