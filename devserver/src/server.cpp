/*
 * Runs the development HTTP server that stands in for the auth, REST, storage and portal
 * endpoints. The constructor prepares all state in app_, namely the SQLite file, object
 * directories, signing key and PostgreSQL connection, and then registers the routes; bind must
 * follow before run, because it opens the port and fixes the site URL. Each request passes gate,
 * which may answer it early, and then its handler. Most handlers go through an as_... helper that
 * checks the caller and holds db_mutex while the handler's body uses the databases. Results travel
 * as HttpResult values, which answer and storage_answer turn into either an error reply or a call
 * of the success callback.
 */
#include "server.hpp"

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <tracker_core/logging.hpp>

#include "pages.hpp"
#include "portal.hpp"
#include "seed.hpp"

namespace devserver {
namespace {

// These prefixes are cut from the raw request target to get an object's path, so each must stay
// equal to the literal start of its route's pattern.
constexpr const char* kObjectPrefix = "/storage/v1/object/tracker-screenshots/";
constexpr const char* kPublicPrefix = "/storage/v1/object/public/";
constexpr const char* kSignPrefix = "/storage/v1/object/sign/";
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
    // The callback runs only on success, so nested calls stop at the first failure with exactly
    // one reply sent. The value is moved into the callback.
    if (!result) {
        send_error(res, result.error());
        return;
    }
    done(std::move(result).value());
}

// Walks the header piece by piece at each semicolon. For "a=1; quorvel_portal=xyz" the second
// piece loses its leading space, its first 15 characters equal "quorvel_portal=", and "xyz" is
// returned. With duplicates the first one wins.
std::optional<std::string> cookie_value(const httplib::Request& req, const std::string& name) {
    const std::string header = req.get_header_value("Cookie");
    std::size_t pos = 0;
    while (pos < header.size()) {
        // find gives npos for the last piece; the min turns that into the header's end, and pos =
        // end + 1 then ends the loop.
        const auto end = std::min(header.find(';', pos), header.size());
        auto piece = header.substr(pos, end - pos);
        while (!piece.empty() && piece.front() == ' ')
            piece.erase(0, 1);
        // Comparing with the "=" included keeps a longer cookie name that merely begins with this
        // one from matching.
        if (piece.compare(0, name.size() + 1, name + "=") == 0)
            return piece.substr(name.size() + 1);
        pos = end + 1;
    }
    return std::nullopt;
}

// The hosted storage service's error form: HTTP 400 with the real code as text in
// "statusCode".
void send_storage_error(httplib::Response& res, const HttpError& error) {
    // A 403, for example, goes out as HTTP 400 with "statusCode": "403", so a client has to read
    // the body to learn the real code.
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
    // Not owned: points into the request's own body or file part, so an Upload must not outlive
    // the request.
    const std::string* bytes = nullptr;
};

HttpResult<Upload> upload_of(const httplib::Request& req) {
    if (req.is_multipart_form_data()) {
        // The library keeps the parts in a map sorted by field name, so "first" follows that order
        // and not the order of sending. A part counts as a file when it has a filename or when its
        // field is called "file".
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
    // The delay comes first and combines with the other two effects. A drop then takes precedence
    // over a status, and a rule with only a delay leaves the response untouched so that gate can
    // let the request go on.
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
    // Parsing without exceptions just tests the body: text that is valid JSON is labelled as JSON,
    // anything else, including an empty body, as plain text.
    const auto parsed = nlohmann::json::parse(rule.body, nullptr, false);
    res.set_content(rule.body, parsed.is_discarded() ? "text/plain" : "application/json");
}

JwtKey load_jwt_key(const Options& options) {
    // Without a key file the key lives in the data directory and is reused by later runs. A key
    // that cannot be loaded throws, which ends the constructor and so the start of the server.
    auto key = options.jwt_key_file ? JwtKey::from_pem_file(*options.jwt_key_file)
                                    : JwtKey::load_or_create(options.data_dir / "jwt-key.pem");
    if (!key)
        throw std::runtime_error(key.error());
    return std::move(key).value();
}

std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos && !host.starts_with("[") ? "[" + host + "]" : host;
}

// A call with the secret key: as the bearer token, or as the apikey with no bearer token.
bool is_service_call(const App& app, const httplib::Request& req) {
    // Without a configured secret key no call can count as a service call.
    if (!app.options.secret_key)
        return false;
    const auto token = bearer_token(req);
    // A bearer token takes precedence: a request with the secret key as apikey but a user's token
    // as bearer is treated as that user's call.
    const std::string offered = token ? *token : req.get_header_value("apikey");
    return admin_token_matches(offered, *app.options.secret_key);
}

}  // namespace

DevServer::DevServer(Options options) {
    app_.options = std::move(options);
    const auto& data = app_.options.data_dir;
    // Created before the database is opened, because SQLite creates a missing file but not its
    // missing directory.
    std::filesystem::create_directories(data / "objects");
    std::filesystem::create_directories(data / "public");
    app_.db = std::make_unique<Db>(data / "devserver.sqlite3");
    app_.objects = ObjectStore{data / "objects", data / "public"};
    ensure_auth_schema(*app_.db);
    // The key is emplaced before app_.auth is built, since that configuration stores a pointer to
    // it. The key must then stay in place for as long as the server runs. The empty second member
    // is the site URL, which bind fills in.
    app_.jwt_key.emplace(load_jwt_key(app_.options));
    app_.auth = AuthConfig{&*app_.jwt_key,
                           {},
                           app_.options.access_ttl_secs,
                           app_.options.refresh_reuse_secs,
                           app_.options.otp_interval_secs};
    // Seeding needs the auth tables from ensure_auth_schema and must come before open_database,
    // whose import reads the SQLite data; demo rows added after that would miss it.
    if (app_.options.seed_demo)
        seed_demo(*app_.db, app_.objects, app_.options.demo_password);
    open_database();

    // 64 MiB, or 67108864 bytes, is the largest request body accepted.
    http_.set_payload_max_length(64 * 1024 * 1024);
    // Enough workers that slow or idle clients cannot starve a normal request: at most this
    // many connections are served at once, each read with a time-out.
    http_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    // Together with the worker limit this bounds how long a silent client can hold a thread: a
    // read or write that makes no progress for five seconds is given up.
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
    // Catches what a handler throws, for instance from a database call or from reading JSON of the
    // wrong type. The detail goes to the log only; the client gets the same fixed 500 body in
    // every case.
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
        // Runs before routing and so before gate. Returning Unhandled lets the request continue
        // normally with its new header.
        if ((req.method == "POST" || req.method == "PATCH") && !req.has_header("Content-Length") &&
            !req.has_header("Transfer-Encoding")) {
            const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // An unmatched path arrives here as a 404 with no body and gets the JSON error form. A
        // handler that answers 404 with its own body keeps it, and other statuses pass unchanged.
        if (res.body.empty() && res.status == 404) {
            send_error(res, {404, "not_found", "no such endpoint"});
        }
    });
    http_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        // The path only: queries and headers may carry state values or tokens.
        log()->info("{} {} {}", req.method, req.path, res.status);
    });
    add_auth_routes();
    add_auth_admin_routes();
    add_rest_routes();
    add_storage_routes();
    add_signed_storage_routes();
    add_portal_routes();
    add_page_routes();
    // Without an admin token these routes do not exist and answer 404. Gate relies on this,
    // because it dereferences the token for the Admin surface without testing that it is set.
    if (app_.options.admin_token)
        add_admin_routes();
}

// Returns the port in use, or -1 when binding failed, which callers must check before run. Port 0
// lets the system choose a free one.
int DevServer::bind() {
    const int port =
        app_.options.port == 0
            ? http_.bind_to_any_port(app_.options.host)
            : (http_.bind_to_port(app_.options.host, app_.options.port) ? app_.options.port : -1);
    app_.auth.site_url = app_.options.public_url.value_or("http://" + url_host(app_.options.host) +
                                                          ":" + std::to_string(port));
    return port;
}

bool DevServer::run() {
    // Blocks the calling thread and serves requests until stop is called from another one.
    return http_.listen_after_bind();
}

void DevServer::stop() {
    // The fault table goes first: a worker may be waiting in an injected delay, and the server has
    // to wait for its workers before run can return.
    app_.faults.shutdown();
    http_.stop();
}

// Runs the checks every request of a surface passes before its handler: counting,
// injected faults, then the API key or the admin token. False when already answered.
bool DevServer::gate(Surface surface, const httplib::Request& req, httplib::Response& res) {
    // Admin requests return before the counting and the faults. They do not appear among the
    // counted requests, and a fault rule with a broad match cannot block the call that clears the
    // rules.
    if (surface == Surface::Admin) {
        const auto offered = bearer_token(req);
        if (!offered || !admin_token_matches(*offered, *app_.options.admin_token)) {
            send_error(res, {401, "unauthorized", "admin token required"});
            return false;
        }
        return true;
    }
    // Counting comes before the faults, so a request that is dropped or given an injected status
    // is still counted.
    app_.stats.count_request(req.method, req.path);
    if (const auto fault = app_.faults.take(req.method, req.path)) {
        apply_fault(app_.faults, *fault, req, res);
        // A fault with only a delay falls through, and the request then meets the key check as
        // usual.
        if (fault->drop || fault->status)
            return false;
    }
    // Only the Supabase surface needs an apikey header, holding either the publishable or the
    // secret key. SupabasePublic, Portal and Page requests pass here without one; their handlers
    // do whatever checking they need.
    if (surface == Surface::Supabase &&
        req.get_header_value("apikey") != app_.options.publishable_key &&
        !(app_.options.secret_key &&
          admin_token_matches(req.get_header_value("apikey"), *app_.options.secret_key))) {
        send_error(res, {401, "invalid_api_key", "Invalid API key"});
        return false;
    }
    return true;
}

void DevServer::route(const char* method, const char* pattern, Surface surface,
                      RouteHandler handler) {
    // The stored lambda captures this, so the server object must stay at the same address once its
    // routes are added. The handler is moved in and runs only if gate has not already answered.
    auto wrapped = [this, surface, handler = std::move(handler)](const httplib::Request& req,
                                                                 httplib::Response& res) {
        if (gate(surface, req, res))
            handler(req, res);
    };
    // The library treats the pattern as a regular expression for the whole path and makes its
    // groups available as req.matches. A method name other than these four registers nothing and
    // gives no error.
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
    // Held until the body returns, so the token check and everything the handler does form one
    // step towards other requests, and bodies use the database without locking it again.
    std::lock_guard lock(app.db_mutex);
    const auto who = token ? authenticate(*app.db, app.auth, *token) : std::nullopt;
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
    // A missing token becomes a default TokenCheck, which is meant to fall through to the "invalid
    // JWT" reply below.
    const auto check = token ? check_access_token(*app.db, app.auth, *token) : TokenCheck{};
    // Tested before the general failure so that expiry gets its own message. The client sees HTTP
    // 400 with "statusCode": "403" in both cases and can tell them apart only by the text.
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
    // Answered before the lock is taken, as no database access is needed to see that the token is
    // absent.
    if (!token) {
        send_error(res,
                   auth_error(401, "no_authorization", "This endpoint requires a Bearer token"));
        return;
    }
    std::lock_guard lock(app.db_mutex);
    const auto check = check_access_token(*app.db, app.auth, *token);
    // An ended session has its own error code, so it must be sorted out before the general bad_jwt
    // reply that covers expired and unverifiable tokens.
    if (check.state == TokenState::Ended) {
        send_error(res, auth_error(403, "session_not_found",
                                   "Session from session_id claim in JWT does not exist"));
        return;
    }
    if (!check.who) {
        send_error(res, auth_error(403, "bad_jwt",
                                   check.state == TokenState::Expired
                                       ? "invalid JWT: unable to parse or verify signature, token "
                                         "has invalid claims: token is expired"
                                       : "invalid JWT: unable to parse or verify signature"));
        return;
    }
    body(*app.db, *check.who);
}

// The auth admin API: only with the secret key. Without a bearer token the service asks for
// one; any other token is a user's, who is not allowed.
template <typename F>
static void as_auth_admin(App& app, const httplib::Request& req, httplib::Response& res, F body) {
    // A request with the publishable key and no bearer token gets 401, and one with a user's token
    // gets 403, even if its apikey is the secret key. The body receives no Principal, because a
    // service call acts for no user.
    if (!is_service_call(app, req)) {
        send_error(res, bearer_token(req) ? auth_error(403, "not_admin", "User not allowed")
                                          : auth_error(401, "no_authorization",
                                                       "This endpoint requires a Bearer token"));
        return;
    }
    std::lock_guard lock(app.db_mutex);
    body(*app.db);
}

// Answers an auth result in the service's form (200 with the value).
static void send_auth(httplib::Response& res, const HttpResult<nlohmann::json>& result) {
    if (!result) {
        send_error(res, result.error());
        return;
    }
    send_json(res, 200, result.value());
}

// The request body as JSON, or the auth service's 400 for a body that is not.
static HttpResult<nlohmann::json> auth_json_body(const httplib::Request& req) {
    // With exceptions turned off, bad input yields a discarded value, which becomes the 400 here
    // instead of reaching the exception handler as a 500. An empty body counts as bad input too.
    auto parsed = nlohmann::json::parse(req.body, nullptr, false);
    if (parsed.is_discarded())
        return tracker_core::err(
            auth_error(400, "bad_json", "Could not parse request body as JSON"));
    return parsed;
}

void DevServer::add_auth_routes() {
    // Without a scope parameter the logout is "global". Success has no body, just a 204; a scope
    // that end_sessions refuses is answered with its error.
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
        answer(res, auth_json_body(req), [&](const nlohmann::json& body) {
            // There is no signed-in user yet, so these handlers lock the mutex themselves instead
            // of going through an as_... helper.
            std::lock_guard lock(app_.db_mutex);
            answer(res, verify_one_time(*app_.db, app_.auth, body),
                   [&](const nlohmann::json& pair) {
                       // Counted inside the success callback, so a refused code does not raise the
                       // number.
                       app_.stats.count_event("verifications");
                       send_json(res, 200, pair);
                   });
        });
    });
    route("POST", "/auth/v1/token", Surface::Supabase, [this](const auto& req, auto& res) {
        const auto params = query_params(req.target);
        const auto grant = params.find("grant_type");
        const std::string which = grant == params.end() ? "" : grant->second;
        // The grant type is checked before the body is read: a missing or unknown grant gives this
        // error even when the body is not JSON.
        if (which != "refresh_token" && which != "password") {
            send_error(res, auth_error(400, "unsupported_grant_type", "unsupported_grant_type"));
            return;
        }
        answer(res, auth_json_body(req), [&](const nlohmann::json& body) {
            std::lock_guard lock(app_.db_mutex);
            // A password sign-in goes through send_auth and leaves the "refreshes" count alone, so
            // that number covers only successful refresh_token grants.
            if (which == "password") {
                send_auth(res, password_grant(*app_.db, app_.auth, body));
                return;
            }
            answer(res, refresh_session(*app_.db, app_.auth, body),
                   [&](const nlohmann::json& pair) {
                       app_.stats.count_event("refreshes");
                       send_json(res, 200, pair);
                   });
        });
    });
    // Public because a browser opening a link sends no apikey header; the token in the query is
    // what gets checked. A missing parameter is passed on as an empty string.
    route("GET", "/auth/v1/verify", Surface::SupabasePublic, [this](const auto& req, auto& res) {
        const auto params = query_params(req.target);
        const auto value = [&](const char* key) {
            const auto it = params.find(key);
            return it == params.end() ? std::string() : it->second;
        };
        std::lock_guard lock(app_.db_mutex);
        res.set_redirect(verify_link_redirect(*app_.db, app_.auth, value("token"), value("type")),
                         303);
    });
    route("POST", "/auth/v1/otp", Surface::Supabase, [this](const auto& req, auto& res) {
        answer(res, auth_json_body(req), [&](const nlohmann::json& body) {
            std::lock_guard lock(app_.db_mutex);
            send_auth(res, send_email_otp(*app_.db, app_.auth, body));
        });
    });
    route("GET", "/auth/v1/.well-known/jwks.json", Surface::SupabasePublic,
          [this](const auto&, auto& res) {
              // Needs no lock: the key is set once in the constructor, before any route is added.
              // Only its public half is published.
              send_json(res, 200, {{"keys", {app_.jwt_key->public_jwk()}}});
          });
}

void DevServer::add_auth_admin_routes() {
    route("POST", "/auth/v1/admin/generate_link", Surface::Supabase,
          [this](const auto& req, auto& res) {
              // The caller is checked before the body is parsed, so a request without the secret
              // key gets 401 or 403 even if its JSON is broken.
              as_auth_admin(app_, req, res, [&](const Db& db) {
                  answer(res, auth_json_body(req), [&](const nlohmann::json& body) {
                      send_auth(res, generate_link(db, app_.auth, body));
                  });
              });
          });
    route("POST", "/auth/v1/admin/users", Surface::Supabase, [this](const auto& req, auto& res) {
        as_auth_admin(app_, req, res, [&](const Db& db) {
            answer(res, auth_json_body(req), [&](const nlohmann::json& body) {
                send_auth(res, admin_create_user(db, body));
            });
        });
    });
}

void DevServer::open_database() {
    // The option is tested here and not by its type, so the message can tell the user how to get a
    // database. Each failure in this method throws and keeps the server from starting.
    if (!app_.options.database_url) {
        throw std::runtime_error(
            "--database URL is required: the project's PostgreSQL database, migrated with "
            "supabase/migrations (scripts/dev-database start DIR prints one)");
    }
    auto db = PgDatabase::connect(*app_.options.database_url);
    if (!db)
        throw std::runtime_error(db.error());
    // Moved into app_ before anything uses it, because PgRest is built on a reference to the
    // stored connection. The connection must therefore live at least as long as pg_rest.
    app_.pg = std::move(db).value();
    auto catalog = load_catalog(*app_.pg);
    if (!catalog)
        throw std::runtime_error(catalog.error());
    app_.pg_rest = std::make_unique<PgRest>(*app_.pg, std::move(catalog).value());
    // Copies from the SQLite database at every start, after any seeding. The REST routes read from
    // PostgreSQL, so rows that exist only in SQLite would not show up there.
    if (const auto imported = app_.pg_rest->import_from(*app_.db); !imported)
        throw std::runtime_error(imported.error());
}

void DevServer::add_rest_routes() {
    // Only lower-case letters and underscores match: "/rest/v1/time_blocks" yields the table
    // "time_blocks", while a path with a digit or a further slash ends as a 404.
    add_database_rest_routes("/rest/v1/([a-z_]+)");
}

// The REST tables and views served by the project's database, as the caller.
void DevServer::add_database_rest_routes(const char* pattern) {
    route("GET", pattern, Surface::Supabase, [this](const auto& req, auto& res) {
        // Two databases take part: SQLite identifies the caller and supplies the email, and
        // PostgreSQL supplies the rows. An unknown email is passed as an empty string. Since
        // pg_rest is used inside as_user, db_mutex also keeps requests from using its connection
        // at the same time.
        as_user(app_, req, res, [&](const Db& db, const Principal& who) {
            answer(res,
                   app_.pg_rest->select(who, user_email(db, who.user_id).value_or(""),
                                        req.matches[1], query_params(req.target)),
                   [&](const nlohmann::ordered_json& rows) { send_ordered(res, 200, rows); });
        });
    });
    route("POST", pattern, Surface::Supabase, [this](const auto& req, auto& res) {
        // Parsing comes before the token check and so outside the lock. A request with both a
        // broken body and a bad token is therefore told about the body.
        answer(res, parse_json_body(req), [&](const nlohmann::json& body) {
            as_user(app_, req, res, [&](const Db& db, const Principal& who) {
                answer(res,
                       app_.pg_rest->upsert(who, user_email(db, who.user_id).value_or(""),
                                            req.matches[1], query_params(req.target),
                                            req.get_header_value("Prefer"), body),
                       [&](tracker_core::Unit) { res.status = 201; });
            });
        });
    });
    route("PATCH", pattern, Surface::Supabase, [this](const auto& req, auto& res) {
        answer(res, parse_json_body(req), [&](const nlohmann::json& body) {
            as_user(app_, req, res, [&](const Db& db, const Principal& who) {
                answer(res,
                       app_.pg_rest->patch(who, user_email(db, who.user_id).value_or(""),
                                           req.matches[1], query_params(req.target), body),
                       [&](tracker_core::Unit) { res.status = 204; });
            });
        });
    });
}

// The caller's object rows go into storage.objects.
std::unique_ptr<ObjectRows> DevServer::object_rows(const Db& db, const Principal& who) {
    // Looked up now and captured by value together with who, so the callbacks can run later
    // without touching SQLite or the caller's references. They also hold this and must not outlive
    // the server.
    const std::string email = user_email(db, who.user_id).value_or("");
    auto rows = std::make_unique<ObjectRows>();
    rows->write = [this, who, email](const std::string& path, const std::string& type,
                                     std::size_t size, bool upsert) {
        return app_.pg_rest->write_object(who, email, path, type, size, upsert);
    };
    rows->erase = [this, who, email](const std::string& path) {
        return app_.pg_rest->erase_object(who, email, path);
    };
    return rows;
}

void DevServer::add_storage_routes() {
    const char* pattern = "/storage/v1/object/tracker-screenshots/(.*)";
    route("POST", pattern, Surface::Supabase, [this](const auto& req, auto& res) {
        // Taken from the raw target, not from the route's captured group, which the library
        // matches against the decoded path.
        const std::string path = raw_path_after(req.target, kObjectPrefix);
        as_storage_user(app_, req, res, [&](const Db& db, const Principal& who) {
            storage_answer(res, upload_of(req), [&](const Upload& upload) {
                // Only the exact text "true" allows overwriting; "True" or "1" counts as no.
                const bool upsert = req.get_header_value("x-upsert") == "true";
                // The temporary ObjectRows lives until this whole statement ends, which is long
                // enough for the upload to call it. Nothing may keep a reference to it beyond
                // that.
                storage_answer(res,
                               app_.objects.upload(db, path, upload.content_type, *upload.bytes,
                                                   upsert, *object_rows(db, who)),
                               [&](const nlohmann::json& key) { send_json(res, 200, key); });
            });
        });
    });
    route("DELETE", pattern, Surface::Supabase, [this](const auto& req, auto& res) {
        const std::string path = raw_path_after(req.target, kObjectPrefix);
        as_storage_user(app_, req, res, [&](const Db& db, const Principal& who) {
            // Works like the upload: the object store does the removal and gets the caller's
            // ObjectRows so that the row in storage.objects can go as well.
            storage_answer(res, app_.objects.remove(db, path, *object_rows(db, who)),
                           [&](tracker_core::Unit) {
                               send_json(res, 200, {{"message", "Successfully deleted"}});
                           });
        });
    });
    route("GET", "/storage/v1/object/public/(.*)", Surface::SupabasePublic,
          [this](const auto& req, auto& res) {
              const std::string rest = raw_path_after(req.target, kPublicPrefix);
              // Splits at the first slash only: "files/app/latest.json" is read as "files" and
              // "app/latest.json". Without a slash there is no object name, and the reply is the
              // same 404 as for a missing object.
              const auto slash = rest.find('/');
              const auto bytes =
                  slash == std::string::npos
                      ? std::nullopt
                      : app_.objects.read_public(rest.substr(0, slash), rest.substr(slash + 1));
              if (!bytes) {
                  send_storage_error(res, {404, "not_found", "Object not found"});
                  return;
              }
              // The type is judged by the name's ending alone, since read_public returns just the
              // bytes.
              const bool json = rest.ends_with(".json");
              res.set_content(*bytes, json ? "application/json" : "application/octet-stream");
          });
}

void DevServer::add_signed_storage_routes() {
    route("POST", "/storage/v1/object/sign/(.*)", Surface::Supabase,
          [this](const auto& req, auto& res) {
              const std::string rest = raw_path_after(req.target, kSignPrefix);
              storage_answer(res, parse_json_body(req), [&](const nlohmann::json& body) {
                  // Shared by both kinds of caller: an empty signer stands for the service itself,
                  // a Principal for a user. A path without a slash names just the bucket and signs
                  // the objects listed in the body; one with a slash signs that single object.
                  const auto sign = [&](const Db& db, const Signer& signer) {
                      storage_answer(res,
                                     rest.find('/') == std::string::npos
                                         ? sign_objects(db, *app_.jwt_key, signer, rest, body)
                                         : sign_object(db, *app_.jwt_key, signer, rest, body),
                                     [&](const nlohmann::json& out) { send_json(res, 200, out); });
                  };
                  // The lock is taken inside this branch because as_storage_user below takes it on
                  // its own. The return keeps a service call from going through the user check as
                  // well.
                  if (is_service_call(app_, req)) {
                      std::lock_guard lock(app_.db_mutex);
                      sign(*app_.db, std::nullopt);
                      return;
                  }
                  as_storage_user(app_, req, res,
                                  [&](const Db& db, const Principal& who) { sign(db, who); });
              });
          });
    route("GET", "/storage/v1/object/sign/(.*)", Surface::SupabasePublic,
          [this](const auto& req, auto& res) {
              // The token in the query is the only credential here, so a signed link works without
              // an apikey or a session. A missing token is passed as an empty string and left for
              // read_signed to judge.
              const auto params = query_params(req.target);
              const auto token = params.find("token");
              std::lock_guard lock(app_.db_mutex);
              storage_answer(res,
                             read_signed(*app_.db, *app_.jwt_key, app_.objects,
                                         raw_path_after(req.target, kSignPrefix),
                                         token == params.end() ? "" : token->second),
                             [&](const SignedObject& object) {
                                 res.set_content(object.bytes, object.content_type);
                             });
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
                             [&](const nlohmann::json& out) {
                                 // The change is made in SQLite first and then repeated in
                                 // PostgreSQL, from which the REST routes read. The id and value
                                 // come from the first step's answer, not from the request, and
                                 // the client sees 200 only when both steps succeeded.
                                 const auto mirrored = app_.pg_rest->set_ai_summary(
                                     out.at("id"), out.at("aiSummaryEnabled"));
                                 if (!mirrored) {
                                     send_error(res, mirrored.error());
                                     return;
                                 }
                                 send_json(res, 200, out);
                             });
                  });
              });
          });
    route("POST", "/api/portal/consent", Surface::Portal, [this](const auto& req, auto& res) {
        answer(res, parse_json_body(req), [&](const nlohmann::json& body) {
            as_user(app_, req, res, [&](const Db& db, const Principal& who) {
                answer(res, record_consent(db, who, body), [&](const nlohmann::json& out) {
                    // Mirrors just the entries that record_consent reports under "recorded". As
                    // with the AI summary setting, an error here replaces the success reply.
                    const auto mirrored = app_.pg_rest->record_consents(
                        who, user_email(db, who.user_id).value_or(""), out.at("recorded"));
                    if (!mirrored) {
                        send_error(res, mirrored.error());
                        return;
                    }
                    send_json(res, 200, out);
                });
            });
        });
    });
    route("POST", "/api/tracker/summarize", Surface::Portal, [this](const auto& req, auto& res) {
        answer(res, parse_json_body(req), [&](const nlohmann::json& body) {
            as_user(app_, req, res, [&](const Db& db, const Principal& who) {
                // Uses SQLite only; unlike the two routes above, nothing is repeated in
                // PostgreSQL.
                answer(res, summarize(db, who, body),
                       [&](const nlohmann::json& out) { send_json(res, 200, out); });
            });
        });
    });
}

void DevServer::add_page_routes() {
    route("GET", "/portal/authorize", Surface::Page, [](const auto& req, auto& res) {
        // get_param_value covers the query here and the form fields in the POST below. The state
        // is required in both, because the callback has to carry it back.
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
        // Dereferenced below without a test, so this relies on the demo user existing once
        // create_magic_link has run.
        const auto user = find_user_by_email(*app_.db, std::string(kDemoEmail));
        // The path limits the cookie to the /portal pages, so the API routes never receive it, and
        // HttpOnly hides it from page scripts.
        res.set_header("Set-Cookie", std::string(kCookieName) + "=" +
                                         create_portal_cookie(*app_.db, *user) +
                                         "; Path=/portal; HttpOnly; SameSite=Lax");
        // Status 303 makes the browser follow with a GET instead of sending the form again.
        res.set_redirect(callback_url(state, hash), 303);
    });
    route("POST", "/portal/login", Surface::Page, [this](const auto&, auto& res) {
        std::lock_guard lock(app_.db_mutex);
        // ensure_user supplies the id even when the server was started without seeding, so this
        // login does not depend on the demo data.
        const std::string user = ensure_user(*app_.db, std::string(kDemoEmail));
        res.set_header("Set-Cookie", std::string(kCookieName) + "=" +
                                         create_portal_cookie(*app_.db, user) +
                                         "; Path=/portal; HttpOnly; SameSite=Lax");
        res.set_redirect("/portal/contracts", 303);
    });
    route("GET", "/portal/contracts", Surface::Page, [this](const auto& req, auto& res) {
        const auto cookie = cookie_value(req, kCookieName);
        std::lock_guard lock(app_.db_mutex);
        // A missing cookie and one that matches no user both end in the signed-out page with 401.
        const auto user = cookie ? portal_cookie_user(*app_.db, *cookie) : std::nullopt;
        if (!user) {
            send_html(res, 401, signed_out_page());
            return;
        }
        // The user's blocks as the user reads them from the project's database.
        auto blocks =
            app_.pg_rest->select(Principal{*user, 0}, user_email(*app_.db, *user).value_or(""),
                                 "time_blocks", {{"order", "block_start.desc"}});
        if (!blocks) {
            send_error(res, blocks.error());
            return;
        }
        send_html(res, 200, contracts_page(*app_.db, *user, *blocks));
    });
    route("GET", "/portal/objects/(.*)", Surface::Page, [this](const auto& req, auto& res) {
        const std::string path = raw_path_after(req.target, kPortalObjectPrefix);
        const auto cookie = cookie_value(req, kCookieName);
        std::lock_guard lock(app_.db_mutex);
        const auto user = cookie ? portal_cookie_user(*app_.db, *cookie) : std::nullopt;
        // The order matters: ownership is checked before the object is read. No valid cookie,
        // another user's path and a missing object all give the same 404, so the reply does not
        // reveal whether the object exists.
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
            // The tests build on each other: contains is false for anything but an object, and
            // indexing a const object with a missing key is undefined, so the type is looked at
            // only after the key is known to exist.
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
    route("GET", "/__admin/otp", Surface::Admin, [this](const auto& req, auto& res) {
        const auto params = query_params(req.target);
        const auto email = params.find("email");
        std::lock_guard lock(app_.db_mutex);
        // A missing email parameter leads to the same 404 as an address without an unused code.
        const auto code =
            email == params.end() ? std::nullopt : latest_one_time_code(*app_.db, email->second);
        if (!code) {
            send_error(res, {404, "not_found", "no unused one-time code for that address"});
            return;
        }
        send_json(res, 200, *code);
    });
    route("POST", "/__admin/faults", Surface::Admin, [this](const auto& req, auto& res) {
        answer(res, parse_json_body(req), [&](const nlohmann::json& body) {
            // The rule is checked before it is added, so a malformed one leaves the table as it
            // was. An added rule applies from the next request that passes gate's fault step.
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
        // Takes no user and so is not limited to one account; it lets a client's renewal be tried
        // without waiting for the normal lifetime to run out.
        expire_access_tokens(*app_.db);
        send_json(res, 200, {{"expired", true}});
    });
    route("GET", "/__admin/time_blocks", Surface::Admin, [this](const auto&, auto& res) {
        std::lock_guard lock(app_.db_mutex);
        // Read from PostgreSQL, where the REST routes write, whereas the object list below comes
        // from SQLite.
        answer(res, app_.pg_rest->all_time_blocks(),
               [&](const nlohmann::ordered_json& rows) { send_ordered(res, 200, rows); });
    });
    route("GET", "/__admin/objects", Surface::Admin, [this](const auto&, auto& res) {
        std::lock_guard lock(app_.db_mutex);
        send_ordered(res, 200, list_objects(*app_.db));
    });
    route("GET", "/__admin/objects/(.*)", Surface::Admin, [this](const auto& req, auto& res) {
        // Reads by path with no ownership test, unlike the portal route; the admin token checked
        // in gate is the only condition. The bytes go out with a generic type, as the stored one
        // is not looked up.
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
