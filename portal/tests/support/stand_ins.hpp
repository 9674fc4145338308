/*
 * Runs small HTTP servers inside the test process, each on its own thread, that answer the portal
 * with fixed or computed replies and record what it sent. A derived class registers its handlers
 * and then starts the server in its constructor, so an object is reachable through url() as soon
 * as it exists. Handlers run on the server's threads while the test calls the setters and getters,
 * so the shared records are guarded by a mutex in each class and the public counters are atomic.
 * State lasts as long as the object.
 */
#pragma once
// Loopback stand-ins for the services the portal calls: the auth service (its JWKS and
// logout, in the real service's forms) and an OpenAI-compatible chat-completions endpoint
// (answers and errors in that API's form). Each runs an httplib server on a free port.

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace portal_test {

// Owns the server and the thread that runs it. A derived class calls start() after registering its
// routes, and stop() in its own destructor: the handlers use derived fields, which are already
// gone when this base destructor runs.
class LoopbackServer {
  public:
    LoopbackServer() = default;
    virtual ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    void start() {
        // Binding on the caller's thread fixes port_ before the listening thread exists, so url()
        // is right once start() returns.
        port_ = http_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { http_.listen_after_bind(); });
        // Waits until the server reports that it runs, so that a request or a stop() made directly
        // after start() finds it up.
        while (!http_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Runs twice for a derived object, from its destructor and then from the base one. The second
    // time the thread is no longer joinable and the join is skipped.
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

// The auth service's endpoints the portal calls, in that service's forms: the JWKS, logout
// (204 for a bearer token), the password grant, the emailed one-time code and its verify, and
// the admin API's generate_link (which needs the secret key as bearer token).
class AuthStandIn : public LoopbackServer {
  public:
    struct User {
        std::string id, password;
    };
    // `users` by email; `secret_key` is what the admin API accepts.
    AuthStandIn(std::map<std::string, User> users = {}, std::string secret_key = "")
        : users_(std::move(users)), secret_key_(std::move(secret_key)) {
        // All routes are registered before start() at the end of the constructor, so no request
        // can arrive while the table is still being filled.
        add_sign_in_routes();
        http_.Get("/auth/v1/.well-known/jwks.json",
                  [this](const httplib::Request&, httplib::Response& res) {
                      ++jwks_fetches;
                      std::lock_guard lock(mutex_);
                      res.set_content(jwks_.dump(), "application/json");
                  });
        http_.Post("/auth/v1/logout", [this](const httplib::Request& req, httplib::Response& res) {
            const auto auth = req.get_header_value("Authorization");
            // rfind with position 0 matches only at the start of the header, and substr(7) below
            // drops the seven characters of "Bearer ". The token itself isn't checked, just
            // recorded with the apikey and scope.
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
    // Stops the server while the fields that its handlers use still exist.
    ~AuthStandIn() override { stop(); }
    // The code last emailed to the address, empty when none was.
    std::string code_for(const std::string& email) const {
        std::lock_guard lock(mutex_);
        const auto it = codes_.find(email);
        return it == codes_.end() ? "" : it->second;
    }
    // The emails generate_link was asked for, and the hashed tokens it gave.
    std::vector<std::pair<std::string, std::string>> links() const {
        std::lock_guard lock(mutex_);
        return links_;
    }
    std::vector<nlohmann::json> otp_requests() const {
        std::lock_guard lock(mutex_);
        return otp_requests_;
    }
    // Takes effect from the next fetch. Until the first call the served set has an empty "keys"
    // array.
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
    // The handler increments it outside the mutex, hence the atomic. Comparing it before and after
    // a step shows whether the portal fetched the keys again.
    std::atomic<int> jwks_fetches{0};

  private:
    static void gotrue_error(httplib::Response& res, int status, const char* code,
                             const char* msg) {
        res.status = status;
        res.set_content(nlohmann::json{{"code", status}, {"error_code", code}, {"msg", msg}}.dump(),
                        "application/json");
    }

    // Call it with mutex_ held, since the counter is a plain int. The count goes up first, so the
    // first session, for a user with id "u1", has the tokens "access-u1-1" and "refresh-1". The
    // access token is plain text and not a JWT.
    nlohmann::json session_for(const std::string& email, const User& user) {
        sessions_issued++;
        return {{"access_token", "access-" + user.id + "-" + std::to_string(sessions_issued)},
                {"token_type", "bearer"},
                {"expires_in", 3600},
                {"expires_at", 1767229200},
                {"refresh_token", "refresh-" + std::to_string(sessions_issued)},
                {"user",
                 {{"id", user.id},
                  {"aud", "authenticated"},
                  {"role", "authenticated"},
                  {"email", email}}}};
    }

    void add_sign_in_routes() {
        http_.Post("/auth/v1/token", [this](const httplib::Request& req, httplib::Response& res) {
            // With exceptions turned off, a body that isn't JSON becomes a discarded value, for
            // which is_object() is false.
            const auto body = nlohmann::json::parse(req.body, nullptr, false);
            if (req.get_param_value("grant_type") != "password" || !body.is_object()) {
                gotrue_error(res, 400, "validation_failed", "Unsupported grant type");
                return;
            }
            std::lock_guard lock(mutex_);
            const auto it = users_.find(body.value("email", ""));
            // An unknown email and a wrong password get the same answer, so the portal can't tell
            // them apart. The end() test has to come first, because the password is read through
            // the iterator.
            if (it == users_.end() || it->second.password != body.value("password", "")) {
                gotrue_error(res, 400, "invalid_credentials", "Invalid login credentials");
                return;
            }
            res.set_content(session_for(it->first, it->second).dump(), "application/json");
        });
        http_.Post("/auth/v1/otp", [this](const httplib::Request& req, httplib::Response& res) {
            const auto body = nlohmann::json::parse(req.body, nullptr, false);
            std::lock_guard lock(mutex_);
            // Recorded before the user is looked up, so otp_requests() also holds requests for
            // unknown addresses.
            otp_requests_.push_back(body);
            const std::string email = body.is_object() ? body.value("email", "") : "";
            if (users_.count(email) == 0) {
                gotrue_error(res, 422, "otp_disabled", "Signups not allowed for otp");
                return;
            }
            // The remainder is taken before the addition, which keeps the code between 100000 and
            // 999999, six digits. The size is read before the new entry is inserted: with no code
            // waiting the result is 100000, with one waiting for another address it is 107919. A
            // repeated request replaces the address's earlier code.
            codes_[email] = std::to_string(100000 + codes_.size() * 7919 % 900000);
            res.set_content("{}", "application/json");
        });
        http_.Post("/auth/v1/verify", [this](const httplib::Request& req, httplib::Response& res) {
            const auto body = nlohmann::json::parse(req.body, nullptr, false);
            std::lock_guard lock(mutex_);
            const std::string email = body.is_object() ? body.value("email", "") : "";
            const auto code = codes_.find(email);
            // The order of the tests matters: body.value needs an object, and code may be
            // dereferenced only once it is known not to be end().
            if (!body.is_object() || body.value("type", "") != "email" || code == codes_.end() ||
                code->second != body.value("token", "")) {
                gotrue_error(res, 403, "otp_expired", "Token has expired or is invalid");
                return;
            }
            // A code works once; sending it again gets the 403 above. The at() below finds the
            // user, because codes are stored only for known emails and users_ doesn't change after
            // construction.
            codes_.erase(code);
            res.set_content(session_for(email, users_.at(email)).dump(), "application/json");
        });
        http_.Post("/auth/v1/admin/generate_link", [this](const httplib::Request& req,
                                                          httplib::Response& res) {
            // The secret key must come in both headers, as the bearer token and as apikey. Either
            // one alone gets the 401.
            if (req.get_header_value("Authorization") != "Bearer " + secret_key_ ||
                req.get_header_value("apikey") != secret_key_) {
                gotrue_error(res, 401, "no_authorization", "Invalid API key");
                return;
            }
            const auto body = nlohmann::json::parse(req.body, nullptr, false);
            std::lock_guard lock(mutex_);
            const std::string email = body.is_object() ? body.value("email", "") : "";
            const auto user = users_.find(email);
            if (body.value("type", "") != "magiclink" || user == users_.end()) {
                gotrue_error(res, 404, "user_not_found", "User with this email not found");
                return;
            }
            // The number of links given so far makes each hash distinct, since links_ only grows:
            // the first is "pkce_0f0e1d2c3b4a5", the second "pkce_1f0e1d2c3b4a5".
            const std::string hash = "pkce_" + std::to_string(links_.size()) + "f0e1d2c3b4a5";
            links_.push_back({email, hash});
            res.set_content(nlohmann::json{{"id", user->second.id},
                                           {"aud", "authenticated"},
                                           {"role", "authenticated"},
                                           {"email", email},
                                           {"action_link", url() + "/auth/v1/verify?token=" + hash +
                                                               "&type=magiclink"},
                                           {"email_otp", "123456"},
                                           {"hashed_token", hash},
                                           {"verification_type", "magiclink"},
                                           {"redirect_to", url()}}
                                .dump(),
                            "application/json");
        });
    }

    // Mutable so that the const getters can lock it. It isn't recursive, so code that runs under
    // it must not call those getters.
    mutable std::mutex mutex_;
    std::map<std::string, User> users_;
    std::string secret_key_;
    std::map<std::string, std::string> codes_;
    std::vector<std::pair<std::string, std::string>> links_;
    std::vector<nlohmann::json> otp_requests_;
    int sessions_issued = 0;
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
    // Applies to requests that arrive afterwards; one that has already copied its mode keeps the
    // old one.
    void set_mode(const std::string& mode) {
        std::lock_guard lock(mutex_);
        mode_ = mode;
    }
    // The data URL of the last request's image.
    std::string last_image_url() const {
        std::lock_guard lock(mutex_);
        return last_image_url_;
    }
    // Counts every request that reaches the handler, including those answered with an error.
    std::atomic<int> calls{0};
    // Read by the handler without the lock, so set it before sending the request that should be
    // slow. The default is 14 s.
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

    // The checks run in a fixed order: key, model, messages, then the remaining modes. A wrong key
    // therefore gets 401 whatever the mode, and a "rate_limited" request has had its image
    // recorded before it is refused. A mode with no branch of its own is answered like "ok".
    void answer(const httplib::Request& req, httplib::Response& res) {
        ++calls;
        std::string mode;
        {
            // The mode is copied in a short scope so that the lock is free during the "slow"
            // sleep; otherwise set_mode and last_image_url would wait for it too.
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
            // Only the first message is looked at. If it has several images the last one is kept,
            // and if it has none the value from an earlier request stays.
            const auto& content = body.at("messages").at(0).at("content");
            for (const auto& part : content) {
                if (part.value("type", "") == "image_url") {
                    std::lock_guard lock(mutex_);
                    last_image_url_ = part.at("image_url").at("url").get<std::string>();
                }
            }
        } catch (const std::exception&) {
            // Missing fields end here, and so does content given as a plain string, because its
            // single element isn't an object.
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
            // The status is left at its default of 200, so the caller can notice the fault only
            // from the body or its content type.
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
