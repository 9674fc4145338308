/*
 * Sets up the portal's HTTP server and routes requests to the services. A request first passes the
 * pre-routing handler, which for /api/ paths checks size and token before the body is read and
 * leaves the claims in a thread-local. The route's handler runs on the same thread, picks the
 * claims up and returns a result that answer() writes as JSON. Refusals by the library get their
 * JSON body from the error handler. bind() must succeed before run(), which blocks until stop() is
 * called from another thread.
 */
#include "server.hpp"

#include <sys/socket.h>

#include <charconv>
#include <tracker_core/logging.hpp>

namespace portal {
namespace {

using nlohmann::json;

std::shared_ptr<spdlog::logger> log() {
    return tracker_core::logger("portal::http");
}

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void send_error(httplib::Response& res, const ApiError& error) {
    send_json(res, error.status, {{"code", error.code}, {"message", error.message}});
}

void answer(httplib::Response& res, const ApiResult<json>& result) {
    if (!result)
        send_error(res, result.error());
    else
        send_json(res, 200, result.value());
}

// An absent header reads as an empty string and fails the size test, as does "Bearer " with
// nothing after it, so a returned token is never empty.
std::optional<std::string> bearer_token(const httplib::Request& req) {
    const std::string value = req.get_header_value("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    if (value.size() <= prefix.size() || value.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    return value.substr(prefix.size());
}

// Bodies of the JSON routes other than a summary are small.
constexpr std::size_t kSmallBody = 64 * 1024;

// The token check's result for the request being served on this thread, made before its
// body is read.
thread_local std::optional<Claims> verified_claims;

// The route template of an API path, for the log line before routing.
const char* api_route_of(const std::string& path) {
    // An unknown path is logged as "-" and not as itself, since it may carry an id. The pointers
    // returned are to string literals, so they stay valid.
    for (const char* route :
         {"/api/tracker/session", "/api/portal/consent", "/api/tracker/summarize"}) {
        if (path == route)
            return route;
    }
    if (path.rfind("/api/tracker/contracts/", 0) == 0)
        return "/api/tracker/contracts/{contractId}";
    return "-";
}

// The whole text must be a number that fits: an empty value, "12abc" or an overflow gives nullopt,
// which the screening treats as too large.
std::optional<std::size_t> content_length(const httplib::Request& req) {
    const std::string text = req.get_header_value("Content-Length");
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A value that a handler has already set is kept. The error handler calls this too, because a
// request the library cannot parse never reaches pre-routing.
void no_store(httplib::Response& res) {
    if (!res.has_header("Cache-Control"))
        res.set_header("Cache-Control", "no-store");
}

}  // namespace

// Members are initialised in the order of their declaration, not of this list, so config_ and
// limits_ must be declared before the members that read them here. The lambdas capture `this`, so
// the object must stay where it was built.
PortalServer::PortalServer(Config config, ServerLimits limits)
    : config_(std::move(config)),
      limits_(limits),
      auth_client_(limits_.auth_timeout, "failed to build the auth service's HTTP client"),
      jwks_([this] { return fetch_jwks(); }, limits_.jwks),
      verifier_(jwks_, config_.issuer(), config_.jwt_secret, limits_.cached_tokens),
      db_(config_.database_url, limits_.db_connections, limits_.db_wait),
      model_(config_.ai, limits_.model_timeout),
      summary_limit_(limits_.summary_burst, limits_.summary_interval),
      services_{config_, db_, auth_client_, model_, summary_limit_},
      sign_in_(config_, db_, auth_client_),
      diary_(config_, db_, auth_client_, verifier_),
      http_([&] {
          auto connection = limits_.connection;
          // The extra 64 KiB leave room for the request line and headers, so that a body of
          // exactly max_body still fits.
          connection.max_request_bytes = limits_.max_body + 64 * 1024;
          return connection;
      }()) {
    // The library calls this when it starts to listen and owns the pool it gets.
    http_.new_task_queue = [workers = limits_.workers] { return new httplib::ThreadPool(workers); };
    http_.set_payload_max_length(limits_.max_body);
    http_.set_tcp_nodelay(true);
    // What the Keep-Alive header announces; the deadline server enforces both.
    http_.set_keep_alive_max_count(limits_.connection.keep_alive_requests);
    http_.set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(limits_.connection.keep_alive).count());
    // Address reuse only: the library's default also sets SO_REUSEPORT, which would let a
    // second copy share a port that is already taken.
    http_.set_socket_options([this](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        // Kept for bind(), which listens on this socket a second time.
        listen_socket_ = sock;
    });
    http_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            try {
                // Rethrowing is how the exception behind the pointer can be read. Its text goes to
                // the log only; the client gets a fixed message.
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                log()->error("request failed: {}", e.what());
            } catch (...) {
                log()->error("request failed");
            }
            send_error(res, {500, "internal", "the portal failed to answer"});
        });
    http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        no_store(res);
        // A body-less POST or PATCH without Content-Length has an empty body (RFC 9112, 6.3);
        // the library would refuse it with a bare 400. The request is the library's own
        // non-const local, so writing one header to it is sound.
        if ((req.method == "POST" || req.method == "PATCH" || req.method == "DELETE") &&
            !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
            const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
        }
        // Handled ends the request with the response the screening wrote; Unhandled lets the
        // library read the body and look for a route.
        return screen_api_request(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                            : httplib::Server::HandlerResponse::Handled;
    });
    http_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        no_store(res);
        // A body means that a handler or the screening has already answered, and its error code
        // must not be overwritten.
        if (!res.body.empty())
            return;
        if (res.status == 404)
            send_error(res, {404, "not_found", "no such endpoint"});
        else if (res.status == 413)
            send_error(res, {413, "too_large", "the request body is too large"});
        else
            send_error(res, {res.status, "bad_request", "the request could not be read"});
    });
    http_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        // Method, route template, status and time only: paths, queries and headers may carry
        // ids, states or tokens.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - request_started())
                            .count();
        log()->info("{} {} {} {}ms", req.method, request_route(), res.status, ms);
    });
    add_routes();
}

// JwksCache calls this with its mutex released, on the thread of whichever request needed the
// keys. A failed request and an unsuccessful status both give nullopt, which makes the cache keep
// its present keys.
std::optional<JwksDocument> PortalServer::fetch_jwks() {
    tracker_core::http::Request req;
    req.method = "GET";
    req.url = config_.supabase_url + "/auth/v1/.well-known/jwks.json";
    req.keep_headers = {"Cache-Control"};
    auto res = auth_client_.send(req);
    if (!res || !res->success())
        return std::nullopt;
    const auto cache_control = res->header("Cache-Control");
    // Without the header max_age is nullopt, and the keys get the full configured lifetime.
    return JwksDocument{std::move(res->body),
                        cache_control ? cache_max_age(*cache_control) : std::nullopt};
}

// However many requests ask, the database sees one check at a time, and its answer serves for a
// second. The check runs between the two locked sections, so other callers do not wait for it.
bool PortalServer::database_ready() {
    {
        std::lock_guard lock(ready_mutex_);
        const auto now = std::chrono::steady_clock::now();
        // While one request asks the database, the others take the last answer.
        if (ready_checking_ || (ready_checked_ && now - *ready_checked_ < std::chrono::seconds(1)))
            return ready_;
        ready_checking_ = true;
    }
    const bool ready = db_.ready();
    std::lock_guard lock(ready_mutex_);
    ready_ = ready;
    // Taken after the check, so that the second starts with the answer; from the start, a slow
    // check would be outdated on arrival.
    ready_checked_ = std::chrono::steady_clock::now();
    ready_checking_ = false;
    return ready;
}

// The client hears the same text whatever was wrong with its token; the reason goes to the log
// only.
ApiResult<Claims> PortalServer::authenticate(const httplib::Request& req) const {
    const auto token = bearer_token(req);
    if (!token)
        return api_error(401, "unauthorized", "an access token is required");
    auto claims = verifier_.verify(*token);
    if (!claims) {
        log()->info("token refused: {}", token_error_text(claims.error()));
        return api_error(401, "unauthorized", "the access token is not valid");
    }
    return std::move(claims).value();
}

// Returns true to go on, or false once a refusal has been written to `res`. Paths outside /api/
// pass without a token check and without claims.
bool PortalServer::screen_api_request(const httplib::Request& req, httplib::Response& res) const {
    // Worker threads serve many requests, so the claims of the one before must be gone before any
    // return below; otherwise this request could run as another user.
    verified_claims.reset();
    if (req.path.rfind("/api/", 0) != 0)
        return true;
    // Set before the checks, so that a refused request is logged with its route too.
    set_request_route(api_route_of(req.path));
    // The size and the token are checked before the body is read, so that nobody without a
    // valid token makes the portal hold a large body.
    const bool summary = req.method == "POST" && req.path == "/api/tracker/summarize";
    const std::size_t limit = summary ? limits_.max_body : kSmallBody;
    // No header counts as length zero; a header that cannot be read gives nullopt, which
    // value_or(1) below counts as a body.
    const auto length =
        req.has_header("Content-Length") ? content_length(req) : std::optional<std::size_t>(0);
    const bool chunked = req.has_header("Transfer-Encoding");
    const bool has_body = chunked || length.value_or(1) > 0;
    // A chunked body announces no length to check here, so only the summary route takes one, and
    // there the library's payload limit applies while it is read. For the other routes a
    // Content-Length of 65537 is already too much.
    if ((chunked && !summary) || (!chunked && (!length || *length > limit))) {
        send_error(res, {413, "too_large", "the request body is too large"});
        // The body is still unread; on a kept connection its bytes would be taken for the next
        // request.
        close_after_request();
        return false;
    }
    auto who = authenticate(req);
    if (!who) {
        send_error(res, who.error());
        // Without a body nothing is left on the connection, so the client may use it again with a
        // new token.
        if (has_body)
            close_after_request();
        return false;
    }
    verified_claims = std::move(who).value();
    return true;
}

void PortalServer::add_routes() {
    // Wraps a handler of a signed-in user's request, whose token the pre-routing checked.
    auto user_route = [this](const char* route, auto handler) {
        // Captures by value, because the library calls this long after add_routes has returned.
        return [this, route, handler](const httplib::Request& req, httplib::Response& res) {
            set_request_route(route);
            // Claims are empty here if a route outside /api/ is ever wrapped, since the screening
            // makes none for it.
            if (!verified_claims) {
                send_error(res, {401, "unauthorized", "an access token is required"});
                return;
            }
            answer(res, handler(req, *verified_claims));
        };
    };
    http_.Post(
        "/api/tracker/session",
        user_route("/api/tracker/session", [this](const httplib::Request&, const Claims& who) {
            return check_in(services_, who);
        }));
    http_.Delete(
        "/api/tracker/session",
        user_route("/api/tracker/session", [this](const httplib::Request& req, const Claims& who) {
            // The dereference holds because claims exist only when the screening found a bearer
            // token in this same request.
            return release(services_, who, *bearer_token(req));
        }));
    // The group takes one path segment without a slash; matches[1] is the contract id, while
    // matches[0] would be the whole path.
    http_.Patch(R"(/api/tracker/contracts/([^/]+))",
                user_route("/api/tracker/contracts/{contractId}",
                           [this](const httplib::Request& req, const Claims& who) {
                               return switch_ai_summary(services_, who, req.matches[1].str(),
                                                        req.body);
                           }));
    http_.Post(
        "/api/portal/consent",
        user_route("/api/portal/consent", [this](const httplib::Request& req, const Claims& who) {
            return record_consent(services_, who, req.body);
        }));
    http_.Post("/api/tracker/summarize",
               user_route("/api/tracker/summarize",
                          [this](const httplib::Request& req, const Claims& who) {
                              return summarize(services_, who, req.body);
                          }));
    // This path lies outside /api/, so no claims exist here and sign_in_ works from the raw
    // request.
    http_.Get("/portal/authorize", [this](const httplib::Request& req, httplib::Response& res) {
        set_request_route("/portal/authorize");
        sign_in_.page(req, res);
    });
    http_.Post("/portal/authorize", [this](const httplib::Request& req, httplib::Response& res) {
        set_request_route("/portal/authorize");
        sign_in_.submit(req, res);
    });
    diary_.add_routes(http_);
    // Says only that the process answers and does not touch the database; /readyz does, and turns
    // to 503 while the database is unreachable.
    http_.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
        set_request_route("/healthz");
        send_json(res, 200, {{"status", "ok"}});
    });
    http_.Get("/readyz", [this](const httplib::Request&, httplib::Response& res) {
        set_request_route("/readyz");
        if (database_ready())
            send_json(res, 200, {{"status", "ready"}});
        else
            send_json(res, 503, {{"status", "database_unreachable"}});
    });
}

// Returns the port in use, or -1 on failure. With a configured port of 0 the system picks a free
// one, so callers must use the returned value and not the configuration's.
int PortalServer::bind() {
    const int port = config_.port == 0 ? http_.bind_to_any_port(config_.host)
                     : http_.bind_to_port(config_.host, config_.port) ? config_.port
                                                                      : -1;
    // The library listens with a backlog of 5, too short for a burst of connections; listening
    // again on the bound socket only raises it.
    if (port >= 0 && listen_socket_ >= 0)
        ::listen(listen_socket_, SOMAXCONN);
    return port;
}

// Needs a successful bind() first and serves on the calling thread until stop().
bool PortalServer::run() {
    return http_.listen_after_bind();
}

void PortalServer::stop() {
    http_.stop();
}

}  // namespace portal
