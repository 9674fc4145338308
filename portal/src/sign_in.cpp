/*
 * Builds the HTML sign-in form and turns a correct password or emailed code into a redirect
 * carrying a one-time token hash. SignIn::page() checks the state, sets a nonce cookie and renders
 * a form whose token binds the two; submit() checks all three again before it lets sign_in() reach
 * the database and the auth service. sign_in() asks the limiter first, checks the credentials,
 * closes the session that check opened and requests a magic link. Its Outcome tells submit()
 * whether to redirect or to show the form again with a message. No sign-in state is kept in memory
 * between requests: it travels in the form fields, the cookie and the database.
 */
#include "sign_in.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <tracker_core/logging.hpp>

namespace portal {
namespace {

using nlohmann::json;

constexpr const char* kCsrfCookie = "quorvel_portal_csrf";
// Ends in "?", so callback_url() can append its first parameter directly.
constexpr const char* kAppCallback = "com.quorvel.app://auth/callback?";

// Shown for whatever the auth service rejects below status 500, so the text does not tell an
// unknown address from a wrong password.
constexpr const char* kWrongPassword = "Wrong email or password.";
constexpr const char* kWrongCode = "That code is wrong or has expired.";
constexpr const char* kTooMany = "Too many attempts. Wait a few minutes and try again.";
constexpr const char* kUnavailable = "The sign-in service is not reachable. Try again later.";
constexpr const char* kExpired = "This sign-in page has expired. Start again from the Quorvel app.";
constexpr const char* kBadState =
    "This sign-in link is not valid. Start again from the Quorvel app.";
constexpr const char* kBadEmail = "Enter your email address.";
constexpr const char* kCodeSent = "If the address has an account, a code is on its way.";

std::shared_ptr<spdlog::logger> log() {
    return tracker_core::logger("portal::sign_in");
}

// Unpadded URL-safe base64, whose alphabet has neither "." nor "|", the two separators used by
// csrf_for(). 24 bytes become 32 characters, a 32-byte MAC becomes 43.
std::string b64url(const unsigned char* data, std::size_t size) {
    // The encoded length counts the terminating NUL that libsodium writes, so the string is cut at
    // that NUL afterwards. Without the cut, a stray zero byte would end up in the cookie and the
    // form token.
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                    '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(out.find('\0'));
    return out;
}

// HMAC-SHA256 as 32 raw bytes. They may include zero bytes, so the result is built with an
// explicit length and has to be encoded before it goes into text.
std::string hmac(const std::string& key, const std::string& data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
    return std::string(reinterpret_cast<const char*>(mac), len);
}

// Compares in time that does not depend on where the contents differ. The length test comes first
// because CRYPTO_memcmp reads the same number of bytes from both sides.
bool same(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns the value of the first cookie with exactly this name, or nullopt. A present but empty
// cookie gives an empty string, which csrf_valid() refuses.
std::optional<std::string> cookie(const httplib::Request& req, const std::string& name) {
    const std::string header = req.get_header_value("Cookie");
    std::size_t pos = 0;
    while (pos < header.size()) {
        // For the last piece find() gives npos, which min() turns into the header's length; pos
        // then becomes length + 1 and the loop ends.
        const auto end = std::min(header.find(';', pos), header.size());
        auto piece = header.substr(pos, end - pos);
        while (!piece.empty() && piece.front() == ' ')
            piece.erase(0, 1);
        // The "=" belongs to the comparison, so a cookie whose name merely starts with the wanted
        // name does not match.
        if (piece.compare(0, name.size() + 1, name + "=") == 0)
            return piece.substr(name.size() + 1);
        pos = end + 1;
    }
    return std::nullopt;
}

// A plausible email address: one "@", no spaces, markup or control characters, at most 254
// bytes.
bool plausible_email(const std::string& email) {
    // The longest match is 64 + 1 + 189 = 254 bytes, in step with the size test below. That test
    // also runs before the expression, so long input never reaches the regex engine.
    static const std::regex form(R"([^\s@<>"]{1,64}@[^\s@<>"]{1,189})");
    const bool control = std::any_of(email.begin(), email.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    return email.size() <= 254 && !control && std::regex_match(email, form);
}

std::string lower(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Set on every page and on the final redirect. The policy permits inline styles because document()
// embeds its stylesheet, and permits no scripts, so adding one to a page also means changing this
// policy.
void security_headers(httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                   "frame-ancestors 'none'; base-uri 'none'");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("X-Content-Type-Options", "nosniff");
    // The page's address carries the state.
    res.set_header("Referrer-Policy", "no-referrer");
}

// Inserts the body as it stands; callers must escape variable text before it gets here.
std::string document(const std::string& body) {
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>Sign in to Quorvel</title><style>body{font-family:sans-serif;max-width:24rem;"
           "margin:3rem auto;padding:0 1rem}label,input,button{display:block;width:100%;"
           "margin:.3rem 0}input,button{padding:.5rem;box-sizing:border-box}form{margin:1.5rem 0}"
           ".message{padding:.6rem;background:#fde8e8}</style></head><body>"
           "<h1>Sign in to Quorvel</h1>" +
           body + "</body></html>\n";
}

// What one rendering of the page needs. submit() refills it from the posted fields, so the state,
// the token and the email survive a failed attempt; the password is not among them.
struct Form {
    std::string state;
    std::string csrf;
    std::string message;
    std::string email;
    bool code_step = false;
};

// The fields submit() requires of every form. The action is written unescaped, so it must remain a
// literal from this code; sign_in() branches on the same three words.
std::string hidden(const Form& f, const char* action) {
    return "<input type=\"hidden\" name=\"state\" value=\"" + html_escape(f.state) +
           "\"><input type=\"hidden\" name=\"csrf\" value=\"" + html_escape(f.csrf) +
           "\"><input type=\"hidden\" name=\"action\" value=\"" + action + "\">";
}

std::string sign_in_page(const Form& f) {
    std::string body;
    if (!f.message.empty())
        body += "<p class=\"message\" role=\"alert\">" + html_escape(f.message) + "</p>";
    const std::string email = html_escape(f.email);
    // The code form is added above the two others, which stay available for a password or a fresh
    // code. Its email travels as a hidden field, because verification needs the address together
    // with the code.
    if (f.code_step) {
        body += "<form method=\"post\" action=\"/portal/authorize\">" + hidden(f, "verify_code") +
                "<input type=\"hidden\" name=\"email\" value=\"" + email +
                "\"><label for=\"code\">The code sent to " + email +
                "</label><input id=\"code\" name=\"code\" inputmode=\"numeric\" "
                "autocomplete=\"one-time-code\" required><button type=\"submit\">Sign in"
                "</button></form>";
    }
    body += "<form method=\"post\" action=\"/portal/authorize\">" + hidden(f, "password") +
            "<label for=\"email\">Email</label><input id=\"email\" name=\"email\" "
            "type=\"email\" autocomplete=\"username\" required value=\"" +
            email +
            "\"><label for=\"password\">Password</label><input id=\"password\" "
            "name=\"password\" type=\"password\" autocomplete=\"current-password\" required>"
            "<button type=\"submit\">Sign in</button></form>"
            "<form method=\"post\" action=\"/portal/authorize\">" +
            hidden(f, "send_code") +
            "<label for=\"otp-email\">Or get a one-time code by email</label><input "
            "id=\"otp-email\" name=\"email\" type=\"email\" required value=\"" +
            email + "\"><button type=\"submit\">Email me a code</button></form>";
    return document(body);
}

void send_page(httplib::Response& res, int status, const std::string& html) {
    security_headers(res);
    res.status = status;
    res.set_content(html, "text/html; charset=utf-8");
}

// Keeps the unreserved URL characters and writes every other byte as "%" and two hex digits: "+"
// is 0x2B, so the digits at 2 and 11 give "%2B". The unsigned cast keeps both indexes within 0 to
// 15 for bytes above 0x7F.
std::string percent_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace

// Result of one attempt. Success is told by token_hash and not by status, since a code request
// also ends with 200 but must show the form again.
struct SignIn::Outcome {
    int status = 200;
    std::string message;
    bool code_step = false;
    std::optional<std::string> token_hash;  // set on success

    static Outcome refused(int status, const char* message, bool code_step = false) {
        return {status, message, code_step, std::nullopt};
    }
};

// The browser's address: the peer, or behind a reverse proxy on this host (a loopback peer)
// the last address of its X-Forwarded-For, which that proxy appends.
std::string client_address(const httplib::Request& req) {
    const bool loopback = req.remote_addr == "127.0.0.1" || req.remote_addr == "::1" ||
                          req.remote_addr.rfind("::ffff:127.", 0) == 0;
    const std::string forwarded = req.get_header_value("X-Forwarded-For");
    // The header counts only when the peer is this host; from any other peer it is text the client
    // chose, and the peer's own address is used.
    if (!loopback || forwarded.empty())
        return req.remote_addr;
    // Without a comma rfind() gives npos, and npos + 1 wraps to 0, so the whole header is taken;
    // "a, b" gives " b", trimmed to "b".
    std::string last = forwarded.substr(forwarded.rfind(',') + 1);
    const auto first = last.find_first_not_of(' ');
    last = first == std::string::npos ? "" : last.substr(first);
    while (!last.empty() && last.back() == ' ')
        last.pop_back();
    static const std::regex address(R"([0-9A-Fa-f:.]{2,45})");
    // Checks characters and length only, not whether the address is valid. Text of another form,
    // such as "unknown" or an address with brackets, falls back to the peer.
    return std::regex_match(last, address) ? last : req.remote_addr;
}

bool is_app_state(const std::string& state) {
    static const std::regex form("[A-Za-z0-9_-]{32}");
    return std::regex_match(state, form);
}

// The percent-encoding also keeps line breaks out of the result, which submit() puts into a
// Location header.
std::string callback_url(const std::string& state, const std::string& token_hash) {
    return std::string(kAppCallback) + "state=" + percent_encode(state) +
           "&token_hash=" + percent_encode(token_hash);
}

std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            // Both quote characters are replaced as well as the markup ones, so the result fits in
            // an attribute quoted either way.
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Keeps references to all three arguments, so they must outlive this object. The form key is an
// HMAC of a fixed label, which keeps the secret itself out of the token computation; after a
// change of secret, forms already open are answered as expired.
SignIn::SignIn(const Config& config, Database& db, tracker_core::http::Client& auth_client)
    : config_(config),
      db_(db),
      auth_client_(auth_client),
      // Shared by every copy without shared state: derived from the service's secret key.
      csrf_key_(hmac(config.secret_key, "quorvel-portal sign-in form")) {}

// The token is the nonce, a dot and a MAC over nonce and state: 32 + 1 + 43 = 76 characters for a
// nonce from page(). Neither that nonce nor a checked state can contain "|", so the joined text
// has one reading.
std::string SignIn::csrf_for(const std::string& nonce, const std::string& state) const {
    const std::string mac = hmac(csrf_key_, nonce + "|" + state);
    return nonce + "." + b64url(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

bool SignIn::csrf_valid(const std::string& token, const std::string& cookie_nonce,
                        const std::string& state) const {
    const auto dot = token.find('.');
    if (dot == std::string::npos || cookie_nonce.empty())
        return false;
    // The part before the dot must equal the cookie, and the whole token must equal one recomputed
    // for this state. A token from another browser or another sign-in therefore fails, and nothing
    // has to be stored on the server.
    return same(token.substr(0, dot), cookie_nonce) && same(token, csrf_for(cookie_nonce, state));
}

void SignIn::page(const httplib::Request& req, httplib::Response& res) const {
    const std::string state = req.get_param_value("state");
    if (!is_app_state(state)) {
        send_page(res, 400, document("<p class=\"message\">" + std::string(kBadState) + "</p>"));
        return;
    }
    // A fresh nonce for each opening. It replaces the cookie of an earlier opening in the same
    // browser, whose form then no longer matches.
    unsigned char raw[24];
    randombytes_buf(raw, sizeof raw);
    const std::string nonce = b64url(raw, sizeof raw);
    // HttpOnly hides the nonce from scripts, and SameSite=Lax withholds it from forms posted by
    // other sites. After an hour the browser drops it and submit() answers that the page has
    // expired.
    res.set_header("Set-Cookie", std::string(kCsrfCookie) + "=" + nonce +
                                     "; Path=/portal/authorize; Max-Age=3600; Secure; HttpOnly; "
                                     "SameSite=Lax");
    send_page(res, 200, sign_in_page({state, csrf_for(nonce, state), "", "", false}));
}

tracker_core::http::HttpResult SignIn::auth_post(const std::string& path, const std::string& body,
                                                 bool admin) const {
    tracker_core::http::Request req;
    req.method = "POST";
    req.url = config_.supabase_url + path;
    req.headers = {"apikey: " + config_.secret_key, "Content-Type: application/json"};
    // Sends the secret key as bearer too, which the admin endpoint needs; sign_in() asks for this
    // only when it generates the link.
    if (admin)
        req.headers.push_back("Authorization: Bearer " + config_.secret_key);
    req.set_body(body);
    // A repeated POST could send a second email or spend a one-time code twice.
    req.idempotent = false;
    return auth_client_.send(req);
}

// Expects a plausible email and an already checked form token. Refusals with 503 or 400 are not
// counted as failures; rejected credentials and requests for a code are.
SignIn::Outcome SignIn::sign_in(const std::string& action, const std::string& email,
                                const httplib::Request& req) const {
    const std::string address = client_address(req);
    const auto allowed = db_.run_as_service("select portal.sign_in_allowed($1, $2)",
                                            {Param(address), Param(lower(email))});
    // Fails closed: when the database does not give exactly one non-null value, nobody is let
    // through to the auth service.
    if (!allowed || allowed->rows.size() != 1 || !allowed->rows[0][0])
        return Outcome::refused(503, kUnavailable);
    if (*allowed->rows[0][0] != "t")
        return Outcome::refused(429, kTooMany);
    // Counts the attempt, then builds the refusal. If counting fails, the user gets the same
    // answer and the failure is only logged.
    const auto failed = [&](int status, const char* message, bool code_step = false) {
        const auto noted = db_.run_as_service("select portal.note_sign_in_failure($1, $2)",
                                              {Param(address), Param(lower(email))});
        if (!noted)
            log()->error("a failed sign-in could not be counted: {}", noted.error().message);
        return Outcome::refused(status, message, code_step);
    };

    // Starts as a transport error because the result needs some value; a new branch that forgot to
    // assign it would end in 503, not in a sign-in.
    tracker_core::http::HttpResult answer = tracker_core::err(tracker_core::http::TransportError{});
    if (action == "password") {
        answer = auth_post(
            "/auth/v1/token?grant_type=password",
            json{{"email", email}, {"password", req.get_param_value("password")}}.dump(), false);
    } else if (action == "send_code") {
        // With create_user false, an unknown address gets no account. Any answer below 500,
        // rejections included, leads to the same page asking for the code.
        const auto sent =
            auth_post("/auth/v1/otp", json{{"email", email}, {"create_user", false}}.dump(), false);
        if (!sent || sent->status >= 500)
            return Outcome::refused(503, kUnavailable);
        // Counted like a failure, so that nobody floods a mailbox; the answer never says
        // whether the address has an account.
        return failed(200, kCodeSent, true);
    } else if (action == "verify_code") {
        answer = auth_post(
            "/auth/v1/verify",
            json{{"type", "email"}, {"email", email}, {"token", req.get_param_value("code")}}
                .dump(),
            false);
    } else {
        return Outcome::refused(400, kBadState);
    }
    // An outage says nothing about the credentials, so it is not counted against the address or
    // the account.
    if (!answer || answer->status >= 500)
        return Outcome::refused(503, kUnavailable);
    const char* wrong = action == "password" ? kWrongPassword : kWrongCode;
    // Parsing without exceptions gives a discarded value for a malformed body; that is not an
    // object, so it is refused below like a wrong password or code.
    const auto session = json::parse(answer->body, nullptr, false);
    if (!answer->success() || !session.is_object() || !session.contains("access_token") ||
        !session["access_token"].is_string())
        return failed(401, wrong, action == "verify_code");

    // The session made by this check is not the application's: end it, then ask for the
    // magic link the application exchanges itself.
    std::string account = email;
    if (session.contains("user") && session["user"].is_object() &&
        session["user"].contains("email") && session["user"]["email"].is_string())
        account = session["user"]["email"].get<std::string>();
    // Authorized by the session's own access token, so that the local scope ends this session and
    // not the account's others. The result is dropped on purpose: a failed logout does not stop
    // the sign-in.
    tracker_core::http::Request logout;
    logout.method = "POST";
    logout.url = config_.supabase_url + "/auth/v1/logout?scope=local";
    logout.headers = {"apikey: " + config_.secret_key,
                      "Authorization: Bearer " + session["access_token"].get<std::string>()};
    logout.set_body(std::string_view("{}"));
    (void)auth_client_.send(logout);

    const auto link = auth_post("/auth/v1/admin/generate_link",
                                json{{"type", "magiclink"}, {"email", account}}.dump(), true);
    // A failed request becomes a null value, which passes neither object test below and so leaves
    // the hash unset.
    const auto linked = link && link->success() ? json::parse(link->body, nullptr, false) : json();
    std::optional<std::string> hash;
    // The hash is accepted at the top level or under "properties"; the top level wins when both
    // are there.
    if (linked.is_object() && linked.contains("hashed_token") && linked["hashed_token"].is_string())
        hash = linked["hashed_token"].get<std::string>();
    else if (linked.is_object() && linked.contains("properties") &&
             linked["properties"].is_object() && linked["properties"].contains("hashed_token") &&
             linked["properties"]["hashed_token"].is_string())
        hash = linked["properties"]["hashed_token"].get<std::string>();
    // The credentials were right, so this is reported as an outage and not counted. Status 0 in
    // the log means no HTTP answer came.
    if (!hash || hash->empty()) {
        log()->error("the admin API gave no magic link (status {})", link ? link->status : 0);
        return Outcome::refused(503, kUnavailable);
    }
    return {303, "", false, hash};
}

// The checks run from cheap to costly: state, form token, email, and only then the database and
// the auth service.
void SignIn::submit(const httplib::Request& req, httplib::Response& res) const {
    const std::string state = req.get_param_value("state");
    if (!is_app_state(state)) {
        send_page(res, 400, document("<p class=\"message\">" + std::string(kBadState) + "</p>"));
        return;
    }
    const auto nonce = cookie(req, kCsrfCookie);
    // Matched as a prefix, so a charset parameter after the type is accepted.
    if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0 ||
        !nonce || !csrf_valid(req.get_param_value("csrf"), *nonce, state)) {
        send_page(res, 403, document("<p class=\"message\">" + std::string(kExpired) + "</p>"));
        return;
    }
    const std::string email = req.get_param_value("email");
    const std::string action = req.get_param_value("action");
    // Reuses the posted token: the cookie is not renewed here, so the same pair stays valid from
    // the code request to its verification.
    Form form{state, req.get_param_value("csrf"), "", email, false};
    if (!plausible_email(email)) {
        form.message = kBadEmail;
        send_page(res, 400, sign_in_page(form));
        return;
    }
    const auto outcome = sign_in(action, email, req);
    if (outcome.token_hash) {
        const std::string target = callback_url(state, *outcome.token_hash);
        security_headers(res);
        // 303 makes the browser follow with a GET, so the posted password is not sent on. The link
        // in the body serves a browser that does not open the application by itself; there the "&"
        // between the parameters must be escaped.
        res.status = 303;
        res.set_header("Location", target);
        res.set_content(document("<p><a href=\"" + html_escape(target) +
                                 "\">Return to the Quorvel app</a></p>"),
                        "text/html; charset=utf-8");
        return;
    }
    form.message = outcome.message;
    form.code_step = outcome.code_step;
    send_page(res, outcome.status, sign_in_page(form));
}

}  // namespace portal
