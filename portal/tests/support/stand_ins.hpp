#pragma once
// Loopback stand-ins for the services the portal calls: the auth service (its JWKS and
// logout, in the real service's forms) and an OpenAI-compatible chat-completions endpoint
// (answers and errors in that API's form). Each runs an httplib server on a free port.

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace portal_test {

class LoopbackServer {
  public:
    LoopbackServer() = default;
    virtual ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    void start() {
        port_ = http_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { http_.listen_after_bind(); });
        while (!http_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void stop() {
        http_.stop();
        if (thread_.joinable())
            thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  protected:
    httplib::Server http_;

  private:
    int port_ = 0;
    std::thread thread_;
};

// GET /auth/v1/.well-known/jwks.json and POST /auth/v1/logout as the auth service answers
// them: the key set, and 204 for a bearer token (401 {"code":401,...} without one).
class AuthStandIn : public LoopbackServer {
  public:
    AuthStandIn() {
        http_.Get("/auth/v1/.well-known/jwks.json",
                  [this](const httplib::Request&, httplib::Response& res) {
                      ++jwks_fetches;
                      std::lock_guard lock(mutex_);
                      res.set_content(jwks_.dump(), "application/json");
                  });
        http_.Post("/auth/v1/logout", [this](const httplib::Request& req, httplib::Response& res) {
            const auto auth = req.get_header_value("Authorization");
            if (auth.rfind("Bearer ", 0) != 0) {
                res.status = 401;
                res.set_content(
                    R"({"code":401,"error_code":"no_authorization","msg":"This endpoint requires a Bearer token"})",
                    "application/json");
                return;
            }
            std::lock_guard lock(mutex_);
            logouts_.push_back(
                {auth.substr(7), req.get_header_value("apikey"), req.get_param_value("scope")});
            res.status = 204;
        });
        start();
    }
    ~AuthStandIn() override { stop(); }
    void set_jwks(nlohmann::json jwks) {
        std::lock_guard lock(mutex_);
        jwks_ = std::move(jwks);
    }
    struct Logout {
        std::string token, apikey, scope;
    };
    std::vector<Logout> logouts() const {
        std::lock_guard lock(mutex_);
        return logouts_;
    }
    std::atomic<int> jwks_fetches{0};

  private:
    mutable std::mutex mutex_;
    nlohmann::json jwks_ = {{"keys", nlohmann::json::array()}};
    std::vector<Logout> logouts_;
};

// POST /v1/chat/completions. `mode` picks the answer: "ok", an OpenAI error ("unauthorized",
// "rate_limited", "server_error"), "garbage", or "slow" (answers after `slow_ms`).
class ModelStandIn : public LoopbackServer {
  public:
    ModelStandIn(std::string key, std::string model)
        : key_(std::move(key)), model_(std::move(model)) {
        http_.Post("/v1/chat/completions", [this](const httplib::Request& req,
                                                  httplib::Response& res) { answer(req, res); });
        start();
    }

    ~ModelStandIn() override { stop(); }
    void set_mode(const std::string& mode) {
        std::lock_guard lock(mutex_);
        mode_ = mode;
    }
    // The data URL of the last request's image.
    std::string last_image_url() const {
        std::lock_guard lock(mutex_);
        return last_image_url_;
    }
    std::atomic<int> calls{0};
    int slow_ms = 14000;

  private:
    static void error(httplib::Response& res, int status, const char* message, const char* type,
                      const char* code) {
        res.status = status;
        res.set_content(
            nlohmann::json{
                {"error",
                 {{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}}}}
                .dump(),
            "application/json");
    }

    void answer(const httplib::Request& req, httplib::Response& res) {
        ++calls;
        std::string mode;
        {
            std::lock_guard lock(mutex_);
            mode = mode_;
        }
        if (req.get_header_value("Authorization") != "Bearer " + key_ || mode == "unauthorized") {
            error(res, 401, "Incorrect API key provided.", "invalid_request_error",
                  "invalid_api_key");
            return;
        }
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (body.is_discarded() || body.value("model", "") != model_) {
            error(res, 404, "The model does not exist.", "invalid_request_error",
                  "model_not_found");
            return;
        }
        try {
            const auto& content = body.at("messages").at(0).at("content");
            for (const auto& part : content) {
                if (part.value("type", "") == "image_url") {
                    std::lock_guard lock(mutex_);
                    last_image_url_ = part.at("image_url").at("url").get<std::string>();
                }
            }
        } catch (const std::exception&) {
            error(res, 400, "Invalid messages.", "invalid_request_error", "invalid_value");
            return;
        }
        if (mode == "rate_limited") {
            error(res, 429, "Rate limit reached for requests.", "requests", "rate_limit_exceeded");
            return;
        }
        if (mode == "server_error") {
            error(res, 500, "The server had an error while processing your request.",
                  "server_error", nullptr);
            return;
        }
        if (mode == "garbage") {
            res.set_content("<html>upstream</html>", "text/html");
            return;
        }
        if (mode == "slow")
            std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
        res.set_content(
            nlohmann::json{
                {"id", "chatcmpl-test"},
                {"object", "chat.completion"},
                {"created", 1767225600},
                {"model", model_},
                {"choices",
                 {{{"index", 0},
                   {"message",
                    {{"role", "assistant"}, {"content", "Editing a spreadsheet of invoices."}}},
                   {"finish_reason", "stop"}}}},
                {"usage",
                 {{"prompt_tokens", 100}, {"completion_tokens", 8}, {"total_tokens", 108}}}}
                .dump(),
            "application/json");
    }

    mutable std::mutex mutex_;
    std::string key_;
    std::string model_;
    std::string mode_ = "ok";
    std::string last_image_url_;
};

}  // namespace portal_test
