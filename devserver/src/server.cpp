#include "server.hpp"

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <tracker_core/logging.hpp>

#include "pages.hpp"
#include "portal.hpp"
#include "rest.hpp"
#include "seed.hpp"

namespace devserver {
namespace {

constexpr const char* kRestPrefix = "/rest/v1/";
constexpr const char* kObjectPrefix = "/storage/v1/object/tracker-screenshots/";
constexpr const char* kPublicPrefix = "/storage/v1/object/public/";
constexpr const char* kPortalObjectPrefix = "/portal/objects/";
constexpr const char* kAdminObjectPrefix = "/__admin/objects/";
constexpr const char* kCookieName = "quorvel_portal";
constexpr std::size_t kWorkers = 64;

std::shared_ptr<spdlog::logger> log() {
    return tracker_core::logger("devserver::server");
}

// Answers a failed result, or hands its value to `done`.
template <typename T, typename F>
void answer(httplib::Response& res, HttpResult<T> result, F done) {
    if (!result) {
        send_error(res, result.error());
        return;
    }
    done(std::move(result).value());
}

std::optional<std::string> cookie_value(const httplib::Request& req, const std::string& name) {
    const std::string header = req.get_header_value("Cookie");
    std::size_t pos = 0;
    while (pos < header.size()) {
        const auto end = std::min(header.find(';', pos), header.size());
        auto piece = header.substr(pos, end - pos);
        while (!piece.empty() && piece.front() == ' ')
            piece.erase(0, 1);
        if (piece.compare(0, name.size() + 1, name + "=") == 0)
            return piece.substr(name.size() + 1);
        pos = end + 1;
    }
    return std::nullopt;
}

// The hosted storage service's error form: HTTP 400 with the real code as text in
// "statusCode".
void send_storage_error(httplib::Response& res, const HttpError& error) {
    send_json(res, 400,
              {{"statusCode", std::to_string(error.status)},
               {"error", error.code},
               {"message", error.message}});
}

// Answers a failed storage result in the storage form, or hands its value to `done`.
template <typename T, typename F>
void storage_answer(httplib::Response& res, HttpResult<T> result, F done) {
    if (!result) {
        send_storage_error(res, result.error());
        return;
    }
    done(std::move(result).value());
}

// The uploaded file and its type: the first file part of a multipart/form-data body, or the
// raw body with the request's Content-Type.
struct Upload {
    std::string content_type;
    const std::string* bytes = nullptr;
};

HttpResult<Upload> upload_of(const httplib::Request& req) {
    if (req.is_multipart_form_data()) {
        for (const auto& [name, file] : req.files) {
            if (file.filename.empty() && name != "file")
                continue;
            return Upload{
                file.content_type.empty() ? "application/octet-stream" : file.content_type,
                &file.content};
        }
        return http_error(400, "InvalidRequest", "the form holds no file");
    }
    return Upload{req.has_header("Content-Type") ? req.get_header_value("Content-Type")
                                                 : "application/octet-stream",
                  &req.body};
}

void send_html(httplib::Response& res, int status, const std::string& html) {
    res.status = status;
    res.set_content(html, "text/html; charset=utf-8");
}

void apply_fault(FaultTable& faults, const FaultRule& rule, const httplib::Request& req,
                 httplib::Response& res) {
    if (rule.delay_ms > 0)
        faults.delay(std::chrono::milliseconds(rule.delay_ms));
    if (rule.drop) {
        drop_connection(req);
        res.status = 500;
        res.set_header("Connection", "close");
        return;
    }
    if (!rule.status)
        return;
    res.status = *rule.status;
    const auto parsed = nlohmann::json::parse(rule.body, nullptr, false);
    res.set_content(rule.body, parsed.is_discarded() ? "text/plain" : "application/json");
}

}  // namespace

DevServer::DevServer(Options options) {
    app_.options = std::move(options);
    const auto& data = app_.options.data_dir;
    std::filesystem::create_directories(data / "objects");
    std::filesystem::create_directories(data / "public");
    app_.db = std::make_unique<Db>(data / "devserver.sqlite3");
    app_.objects = ObjectStore{data / "objects", data / "public"};
    if (app_.options.seed_demo)
        seed_demo(*app_.db, app_.objects);

    http_.set_payload_max_length(64 * 1024 * 1024);
    // Enough workers that slow or idle clients cannot starve a normal request: at most this
    // many connections are served at once, each read with a time-out.
    http_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    http_.set_read_timeout(std::chrono::seconds(5));
    http_.set_write_timeout(std::chrono::seconds(5));
    // A kept-alive connection serves many requests, as real servers allow.
    http_.set_keep_alive_max_count(10000);
    // Address reuse only: the library's default also sets SO_REUSEPORT, which would let a
    // second server share a port that is already taken.
    http_.set_socket_options([](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Answers go out at once instead of waiting on the client's delayed acknowledgement.
    http_.set_tcp_nodelay(true);
    // Idle keep-alive connections end soon, so that a stop does not wait for them long.
    http_.set_keep_alive_timeout(2);
    http_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                log()->error("request failed: {}", e.what());
            } catch (...) {
                log()->error("request failed");
            }
            send_error(res, {500, "internal", "the development server failed to answer"});
        });
    // A POST without Content-Length or chunked framing has an empty body (RFC 9112, 6.3); the
    // library would refuse it with a bare 400, so say so before it reads the body. The request
    // object is the library's own non-const local, so writing one header to it is sound.
    http_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        if ((req.method == "POST" || req.method == "PATCH") && !req.has_header("Content-Length") &&
            !req.has_header("Transfer-Encoding")) {
            const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty() && res.status == 404) {
            send_error(res, {404, "not_found", "no such endpoint"});
        }
    });
    http_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        // The path only: queries and headers may carry state values or tokens.
        log()->info("{} {} {}", req.method, req.path, res.status);
    });
    add_auth_routes();
    add_rest_routes();
    add_storage_routes();
    add_portal_routes();
    add_page_routes();
    if (app_.options.admin_token)
        add_admin_routes();
}

int DevServer::bind() {
    if (app_.options.port == 0)
        return http_.bind_to_any_port(app_.options.host);
    return http_.bind_to_port(app_.options.host, app_.options.port) ? app_.options.port : -1;
}

bool DevServer::run() {
    return http_.listen_after_bind();
}

void DevServer::stop() {
    app_.faults.shutdown();
    http_.stop();
}

// Runs the checks every request of a surface passes before its handler: counting,
// injected faults, then the API key or the admin token. False when already answered.
bool DevServer::gate(Surface surface, const httplib::Request& req, httplib::Response& res) {
    if (surface == Surface::Admin) {
        const auto offered = bearer_token(req);
        if (!offered || !admin_token_matches(*offered, *app_.options.admin_token)) {
            send_error(res, {401, "unauthorized", "admin token required"});
            return false;
        }
        return true;
    }
    app_.stats.count_request(req.method, req.path);
    if (const auto fault = app_.faults.take(req.method, req.path)) {
        apply_fault(app_.faults, *fault, req, res);
        if (fault->drop || fault->status)
            return false;
    }
    if (surface == Surface::Supabase &&
        req.get_header_value("apikey") != app_.options.publishable_key) {
        send_error(res, {401, "invalid_api_key", "Invalid API key"});
        return false;
    }
    return true;
}

void DevServer::route(const char* method, const char* pattern, Surface surface,
                      RouteHandler handler) {
    auto wrapped = [this, surface, handler = std::move(handler)](const httplib::Request& req,
                                                                 httplib::Response& res) {
        if (gate(surface, req, res))
            handler(req, res);
    };
    const std::string m = method;
    if (m == "GET")
        http_.Get(pattern, wrapped);
    if (m == "POST")
        http_.Post(pattern, wrapped);
    if (m == "PATCH")
        http_.Patch(pattern, wrapped);
    if (m == "DELETE")
        http_.Delete(pattern, wrapped);
}

// Runs `body(db, who)` for the owner of the request's bearer token, under the database
// lock; an unknown or expired token is a 401.
template <typename F>
static void as_user(App& app, const httplib::Request& req, httplib::Response& res, F body) {
    const auto token = bearer_token(req);
    std::lock_guard lock(app.db_mutex);
    const auto who = token ? authenticate(*app.db, *token) : std::nullopt;
    if (!who) {
        send_error(res, {401, "invalid_token", "the access token is missing, unknown or expired"});
        return;
    }
    body(*app.db, *who);
}

// The same for the storage routes, which answer a bad token in the storage form: an
// expired one with the "exp" claim message a renewal is keyed on.
template <typename F>
static void as_storage_user(App& app, const httplib::Request& req, httplib::Response& res, F body) {
    const auto token = bearer_token(req);
    std::lock_guard lock(app.db_mutex);
    const auto check = token ? check_access_token(*app.db, *token) : TokenCheck{};
    if (check.state == TokenState::Expired) {
        send_storage_error(res, {403, "Unauthorized", "\"exp\" claim timestamp check failed"});
        return;
    }
    if (!check.who) {
        send_storage_error(res, {403, "Unauthorized", "invalid JWT"});
        return;
    }
    body(*app.db, *check.who);
}

// The auth service's own endpoints refuse a missing token with 401 and a bad or expired one
// with 403.
template <typename F>
static void as_auth_user(App& app, const httplib::Request& req, httplib::Response& res, F body) {
    const auto token = bearer_token(req);
    if (!token) {
        send_error(res, {401, "no_authorization", "This endpoint requires a Bearer token"});
        return;
    }
    std::lock_guard lock(app.db_mutex);
    const auto who = authenticate(*app.db, *token);
    if (!who) {
        send_error(res, {403, "bad_jwt", "invalid JWT: the token is unknown, expired or ended"});
        return;
    }
    body(*app.db, *who);
}

void DevServer::add_auth_routes() {
    route("POST", "/auth/v1/logout", Surface::Supabase, [this](const auto& req, auto& res) {
        const auto params = query_params(req.target);
        const auto scope = params.find("scope");
        const std::string which = scope == params.end() ? "global" : scope->second;
        as_auth_user(app_, req, res, [&](const Db& db, const Principal& who) {
            answer(res, end_sessions(db, who, which),
                   [&](tracker_core::Unit) { res.status = 204; });
        });
    });
    route("GET", "/auth/v1/user", Surface::Supabase, [this](const auto& req, auto& res) {
        as_auth_user(app_, req, res, [&](const Db& db, const Principal& who) {
            send_json(res, 200, user_answer(db, who));
        });
    });
    route("POST", "/auth/v1/verify", Surface::Supabase, [this](const auto& req, auto& res) {
        answer(res, parse_json_body(req), [&](const nlohmann::json& body) {
            std::lock_guard lock(app_.db_mutex);
            answer(res, verify_magic_link(*app_.db, body, app_.options.access_ttl_secs),
                   [&](const nlohmann::json& pair) {
                       app_.stats.count_event("verifications");
                       send_json(res, 200, pair);
                   });
        });
    });
    route("POST", "/auth/v1/token", Surface::Supabase, [this](const auto& req, auto& res) {
        const auto params = query_params(req.target);
        const auto grant = params.find("grant_type");
        if (grant == params.end() || grant->second != "refresh_token") {
            send_error(res, {400, "unsupported_grant_type", "grant_type must be refresh_token"});
            return;
        }
        answer(res, parse_json_body(req), [&](const nlohmann::json& body) {
            std::lock_guard lock(app_.db_mutex);
            answer(res,
                   refresh_session(*app_.db, body, app_.options.access_ttl_secs,
                                   app_.options.refresh_reuse_secs),
                   [&](const nlohmann::json& pair) {
                       app_.stats.count_event("refreshes");
                       send_json(res, 200, pair);
                   });
        });
    });
}

void DevServer::add_rest_routes() {
    const char* pattern = "/rest/v1/([a-z_]+)";
    route("GET", pattern, Surface::Supabase, [this](const auto& req, auto& res) {
        as_user(app_, req, res, [&](const Db& db, const Principal& who) {
            answer(res, rest_select(db, who, req.matches[1], query_params(req.target)),
                   [&](const nlohmann::ordered_json& rows) { send_ordered(res, 200, rows); });
        });
    });
    route("POST", pattern, Surface::Supabase, [this](const auto& req, auto& res) {
        answer(res, parse_json_body(req), [&](const nlohmann::json& body) {
            as_user(app_, req, res, [&](const Db& db, const Principal& who) {
                answer(res,
                       rest_upsert(db, who, req.matches[1], query_params(req.target),
                                   req.get_header_value("Prefer"), body),
                       [&](tracker_core::Unit) { res.status = 201; });
            });
        });
    });
    route("PATCH", pattern, Surface::Supabase, [this](const auto& req, auto& res) {
        answer(res, parse_json_body(req), [&](const nlohmann::json& body) {
            as_user(app_, req, res, [&](const Db& db, const Principal& who) {
                answer(res, rest_patch(db, who, req.matches[1], query_params(req.target), body),
                       [&](tracker_core::Unit) { res.status = 204; });
            });
        });
    });
}

void DevServer::add_storage_routes() {
    const char* pattern = "/storage/v1/object/tracker-screenshots/(.*)";
    route("POST", pattern, Surface::Supabase, [this](const auto& req, auto& res) {
        const std::string path = raw_path_after(req.target, kObjectPrefix);
        as_storage_user(app_, req, res, [&](const Db& db, const Principal& who) {
            storage_answer(res, upload_of(req), [&](const Upload& upload) {
                const bool upsert = req.get_header_value("x-upsert") == "true";
                storage_answer(
                    res,
                    app_.objects.upload(db, who, path, upload.content_type, *upload.bytes, upsert),
                    [&](const nlohmann::json& key) { send_json(res, 200, key); });
            });
        });
    });
    route("DELETE", pattern, Surface::Supabase, [this](const auto& req, auto& res) {
        const std::string path = raw_path_after(req.target, kObjectPrefix);
        as_storage_user(app_, req, res, [&](const Db& db, const Principal& who) {
            storage_answer(res, app_.objects.remove(db, who, path), [&](tracker_core::Unit) {
                send_json(res, 200, {{"message", "Successfully deleted"}});
            });
        });
    });
    route("GET", "/storage/v1/object/public/(.*)", Surface::SupabasePublic,
          [this](const auto& req, auto& res) {
              const std::string rest = raw_path_after(req.target, kPublicPrefix);
              const auto slash = rest.find('/');
              const auto bytes =
                  slash == std::string::npos
                      ? std::nullopt
                      : app_.objects.read_public(rest.substr(0, slash), rest.substr(slash + 1));
              if (!bytes) {
                  send_storage_error(res, {404, "not_found", "Object not found"});
                  return;
              }
              const bool json = rest.ends_with(".json");
              res.set_content(*bytes, json ? "application/json" : "application/octet-stream");
          });
}

void DevServer::add_portal_routes() {
    route("POST", "/api/tracker/session", Surface::Portal, [this](const auto& req, auto& res) {
        as_user(app_, req, res, [&](const Db& db, const Principal& who) {
            send_json(res, 200, device_session_status(db, who));
        });
    });
    route("DELETE", "/api/tracker/session", Surface::Portal, [this](const auto& req, auto& res) {
        as_user(app_, req, res, [&](const Db& db, const Principal& who) {
            send_json(res, 200, release_device_session(db, who));
        });
    });
    route("PATCH", "/api/tracker/contracts/([^/]+)", Surface::Portal,
          [this](const auto& req, auto& res) {
              answer(res, parse_json_body(req), [&](const nlohmann::json& body) {
                  as_user(app_, req, res, [&](const Db& db, const Principal& who) {
                      answer(res, set_ai_summary(db, who, req.matches[1], body),
                             [&](const nlohmann::json& out) { send_json(res, 200, out); });
                  });
              });
          });
    route("POST", "/api/portal/consent", Surface::Portal, [this](const auto& req, auto& res) {
        answer(res, parse_json_body(req), [&](const nlohmann::json& body) {
            as_user(app_, req, res, [&](const Db& db, const Principal& who) {
                answer(res, record_consent(db, who, body),
                       [&](const nlohmann::json& out) { send_json(res, 200, out); });
            });
        });
    });
    route("POST", "/api/tracker/summarize", Surface::Portal, [this](const auto& req, auto& res) {
        answer(res, parse_json_body(req), [&](const nlohmann::json& body) {
            as_user(app_, req, res, [&](const Db& db, const Principal& who) {
                answer(res, summarize(db, who, body),
                       [&](const nlohmann::json& out) { send_json(res, 200, out); });
            });
        });
    });
}

void DevServer::add_page_routes() {
    route("GET", "/portal/authorize", Surface::Page, [](const auto& req, auto& res) {
        const std::string state = req.get_param_value("state");
        if (state.empty()) {
            send_html(res, 400, message_page("Sign-in link incomplete", "The link has no state."));
            return;
        }
        send_html(res, 200, authorize_page(state));
    });
    route("POST", "/portal/authorize", Surface::Page, [this](const auto& req, auto& res) {
        const std::string state = req.get_param_value("state");
        if (state.empty()) {
            send_html(res, 400, message_page("Sign-in link incomplete", "The form has no state."));
            return;
        }
        std::lock_guard lock(app_.db_mutex);
        const std::string hash = create_magic_link(*app_.db, std::string(kDemoEmail));
        const auto user = find_user_by_email(*app_.db, std::string(kDemoEmail));
        res.set_header("Set-Cookie", std::string(kCookieName) + "=" +
                                         create_portal_cookie(*app_.db, *user) +
                                         "; Path=/portal; HttpOnly; SameSite=Lax");
        res.set_redirect(callback_url(state, hash), 303);
    });
    route("POST", "/portal/login", Surface::Page, [this](const auto&, auto& res) {
        std::lock_guard lock(app_.db_mutex);
        const std::string user = ensure_user(*app_.db, std::string(kDemoEmail));
        res.set_header("Set-Cookie", std::string(kCookieName) + "=" +
                                         create_portal_cookie(*app_.db, user) +
                                         "; Path=/portal; HttpOnly; SameSite=Lax");
        res.set_redirect("/portal/contracts", 303);
    });
    route("GET", "/portal/contracts", Surface::Page, [this](const auto& req, auto& res) {
        const auto cookie = cookie_value(req, kCookieName);
        std::lock_guard lock(app_.db_mutex);
        const auto user = cookie ? portal_cookie_user(*app_.db, *cookie) : std::nullopt;
        if (!user) {
            send_html(res, 401, signed_out_page());
            return;
        }
        send_html(res, 200, contracts_page(*app_.db, *user));
    });
    route("GET", "/portal/objects/(.*)", Surface::Page, [this](const auto& req, auto& res) {
        const std::string path = raw_path_after(req.target, kPortalObjectPrefix);
        const auto cookie = cookie_value(req, kCookieName);
        std::lock_guard lock(app_.db_mutex);
        const auto user = cookie ? portal_cookie_user(*app_.db, *cookie) : std::nullopt;
        const auto bytes = user && path_owned_by(*app_.db, Principal{*user, 0}, path)
                               ? app_.objects.read(path)
                               : std::nullopt;
        if (!bytes) {
            send_html(res, 404, message_page("Not found", "No such screenshot of yours."));
            return;
        }
        res.set_content(*bytes, "image/webp");
    });
}

void DevServer::add_admin_routes() {
    route("POST", "/__admin/magic-link", Surface::Admin, [this](const auto& req, auto& res) {
        answer(res, parse_json_body(req), [&](const nlohmann::json& body) {
            if (!body.is_object() || !body.contains("email") || !body["email"].is_string() ||
                body["email"].get<std::string>().empty()) {
                send_error(res, {400, "invalid_body", "email must be text"});
                return;
            }
            std::lock_guard lock(app_.db_mutex);
            send_json(
                res, 200,
                {{"token_hash", create_magic_link(*app_.db, body["email"].get<std::string>())}});
        });
    });
    route("POST", "/__admin/faults", Surface::Admin, [this](const auto& req, auto& res) {
        answer(res, parse_json_body(req), [&](const nlohmann::json& body) {
            answer(res, parse_fault_rule(body), [&](FaultRule rule) {
                app_.faults.add(std::move(rule));
                send_json(res, 201, {{"added", true}});
            });
        });
    });
    route("DELETE", "/__admin/faults", Surface::Admin, [this](const auto&, auto& res) {
        app_.faults.clear();
        send_json(res, 200, {{"cleared", true}});
    });
    route("POST", "/__admin/expire-access-tokens", Surface::Admin, [this](const auto&, auto& res) {
        std::lock_guard lock(app_.db_mutex);
        expire_access_tokens(*app_.db);
        send_json(res, 200, {{"expired", true}});
    });
    route("GET", "/__admin/time_blocks", Surface::Admin, [this](const auto&, auto& res) {
        std::lock_guard lock(app_.db_mutex);
        send_ordered(res, 200, all_time_blocks(*app_.db));
    });
    route("GET", "/__admin/objects", Surface::Admin, [this](const auto&, auto& res) {
        std::lock_guard lock(app_.db_mutex);
        send_ordered(res, 200, list_objects(*app_.db));
    });
    route("GET", "/__admin/objects/(.*)", Surface::Admin, [this](const auto& req, auto& res) {
        const auto bytes = app_.objects.read(raw_path_after(req.target, kAdminObjectPrefix));
        if (!bytes) {
            send_error(res, {404, "not_found", "Object not found"});
            return;
        }
        res.set_content(*bytes, "application/octet-stream");
    });
    route("GET", "/__admin/stats", Surface::Admin,
          [this](const auto&, auto& res) { send_json(res, 200, app_.stats.snapshot()); });
}

}  // namespace devserver
