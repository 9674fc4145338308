/*
 * Signs users in against a SQLite store and hands out signed access tokens with rotating refresh
 * tokens. A one-time code, a link or a password leads through start_session to a new device
 * session, then through issue_pair and issue_access to the JSON answer a client receives.
 * refresh_session later continues that session, and check_access_token tests a token's signature
 * first and its stored record second. The database is the shared state, so the routes that spend a
 * code or start or refresh a session do their writes in one Transaction and commit at the end.
 * Bearer values are looked up through token_hash, except one-time codes, which have their own
 * token_hash column.
 */
#include "auth.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <tracker_core/instant.hpp>
#include <tracker_core/text.hpp>
#include <tracker_core/uuid.hpp>
#include <vector>

namespace devserver {
namespace {

// Random bytes behind each random_token value, 256 bits before the base64url encoding.
constexpr std::size_t kTokenBytes = 32;
// 43200 seconds, added to now_epoch() when a portal cookie is stored; using a cookie does not
// extend it.
constexpr std::int64_t kCookieTtlSecs = 12 * 3600;

// IF NOT EXISTS lets this run on a database that already has the tables, but it also means that a
// column added here does not reach a table that already exists. Times are integers in
// auth_sessions and one_time_codes but text in auth_users, so the two kinds cannot be compared
// directly.
constexpr const char* kAuthSchema = R"sql(
CREATE TABLE IF NOT EXISTS auth_sessions (  -- the auth side's view of a device session
  session_id INTEGER PRIMARY KEY REFERENCES device_sessions(id),
  uuid TEXT NOT NULL UNIQUE,                -- the "session_id" claim
  amr_method TEXT NOT NULL,                 -- "magiclink", "otp" or "password"
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS auth_users (
  user_id TEXT PRIMARY KEY REFERENCES users(id),
  password_hash TEXT,                       -- Argon2id, libsodium's string form
  created_at TEXT NOT NULL,
  last_sign_in_at TEXT
);
CREATE TABLE IF NOT EXISTS one_time_codes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL REFERENCES users(id),
  code TEXT NOT NULL,                       -- the six digits a mail would carry
  token_hash TEXT NOT NULL,                 -- hex SHA-224 of email and code, the link's token
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0,
  redirect_to TEXT                          -- where the link's browser side leads
);
)sql";

// The static local runs sodium_init once, even with several threads arriving together. It returns
// 0 on the first success and 1 when the library was already set up, so only a negative result is a
// failure. That result is kept, so later calls throw again rather than retry.
void ensure_sodium() {
    static const int ready = sodium_init();
    if (ready < 0)
        throw std::runtime_error("libsodium failed to initialise");
}

// Wraps auth_error as the error side of a result, so that a function returning HttpResult or
// HttpStatus can return it directly.
tracker_core::Err<HttpError> fail(int status, std::string code, std::string message) {
    return tracker_core::err(auth_error(status, std::move(code), std::move(message)));
}

// Text form of the current time for the auth_users columns; integer time columns take now_epoch()
// or now_millis() instead.
std::string now_text() {
    return tracker_core::format_rfc3339_z(
        std::chrono::time_point_cast<tracker_core::Nanos>(std::chrono::system_clock::now()));
}

// The digest is 28 bytes, which gives 56 hex characters.
std::string sha224_hex(const std::string& text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha224(), nullptr) != 1)
        throw std::runtime_error("SHA-224 failed");
    // sodium_bin2hex also writes a terminating NUL, so the buffer needs one extra character (57
    // for SHA-224), which pop_back then removes from the string.
    std::string hex(size * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), size);
    hex.pop_back();
    return hex;
}

// A body that is no object, a missing key and a value of another type all give nullopt, so callers
// treat them alike. An empty string is returned as it is, which is why callers test for it
// separately.
std::optional<std::string> string_member(const nlohmann::json& body, const char* key) {
    if (!body.is_object())
        return std::nullopt;
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// A plain address check, as the service's own: one "@", something on both sides, no spaces.
bool is_email(const std::string& text) {
    // The npos test has to stand before the arithmetic on `at`, since npos + 1 wraps to 0. "a@b"
    // passes, while "@b", "a@" and "a@b@c" fail.
    const auto at = text.find('@');
    return text.size() <= 255 && at != std::string::npos && at > 0 && at + 1 < text.size() &&
           text.find('@', at + 1) == std::string::npos &&
           text.find_first_of(" \t\r\n<>") == std::string::npos;
}

// Tells a missing or empty address from a malformed one by the message alone; both are a 400 with
// the same code. The address comes back exactly as sent, without trimming or a change of case.
HttpResult<std::string> email_of(const nlohmann::json& body) {
    const auto email = string_member(body, "email");
    if (!email || email->empty())
        return fail(400, "validation_failed", "An email address is required");
    if (!is_email(*email))
        return fail(400, "validation_failed", "Unable to validate email address: invalid format");
    return *email;
}

// The auth side's record of a user, made the first time a user signs in or is created.
void touch_auth_user(const Db& db, const std::string& user_id) {
    // OR IGNORE makes a repeated call harmless: the row that exists keeps its first created_at.
    // Callers rely on this to call it before any UPDATE or JOIN that needs the row.
    db.prepare("INSERT OR IGNORE INTO auth_users (user_id, created_at) VALUES (?1, ?2)")
        .bind(1, SqlValue::of(user_id))
        .bind(2, SqlValue::of(now_text()))
        .run();
}

// Builds the user JSON shared by sign-in answers, generate_link, admin_create_user and
// user_answer. The auth record is made first because the JOIN would otherwise drop a user who has
// none; after that, no row means the users table lacks the id, and this throws.
nlohmann::json user_object(const Db& db, const std::string& user_id) {
    touch_auth_user(db, user_id);
    auto stmt = db.prepare(
        "SELECT u.email, a.created_at, a.last_sign_in_at FROM users u "
        "JOIN auth_users a ON a.user_id = u.id WHERE u.id = ?1");
    stmt.bind(1, SqlValue::of(user_id));
    if (!stmt.step())
        throw StoreFailure("no such user " + user_id);
    // Creation time also serves as both confirmation times, and as updated_at until the first
    // sign-in sets last_sign_in_at.
    const std::string created = stmt.text(1);
    const auto last = stmt.optional_text(2);
    return {{"id", user_id},
            {"aud", "authenticated"},
            {"role", "authenticated"},
            {"email", stmt.text(0)},
            {"email_confirmed_at", created},
            {"phone", ""},
            {"confirmed_at", created},
            {"last_sign_in_at", last ? nlohmann::json(*last) : nlohmann::json(nullptr)},
            {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
            {"user_metadata", nlohmann::json::object()},
            {"identities", nlohmann::json::array()},
            {"created_at", created},
            {"updated_at", last.value_or(created)},
            {"is_anonymous", false}};
}

// What an access token says about its session, joined from device_sessions and auth_sessions.
struct SessionFacts {
    // Owner of the session, which becomes the "sub" claim.
    std::string user_id;
    // Public name of the session in the "session_id" claim; the integer row id stays out of the
    // token.
    std::string uuid;
    std::string amr_method;
    // Start of the session, not of the token, so the "amr" timestamp stays the same across
    // refreshes.
    std::int64_t created_at = 0;
};

// Sessions made by an older build have no auth record yet; they get one on first use.
SessionFacts session_facts(const Db& db, std::int64_t session_id) {
    // For a session that already has a record the insert is ignored and the new UUID is thrown
    // away, so the "session_id" claim stays stable. For an id that does not exist the SELECT
    // yields no row, nothing is inserted, and the query below throws.
    db.prepare(
          "INSERT OR IGNORE INTO auth_sessions (session_id, uuid, amr_method, created_at) "
          "SELECT id, ?2, 'otp', created_at FROM device_sessions WHERE id = ?1")
        .bind(1, SqlValue::of(session_id))
        .bind(2, SqlValue::of(tracker_core::Uuid::new_v4().to_string()))
        .run();
    auto stmt = db.prepare(
        "SELECT s.user_id, a.uuid, a.amr_method, a.created_at FROM device_sessions s "
        "JOIN auth_sessions a ON a.session_id = s.id WHERE s.id = ?1");
    stmt.bind(1, SqlValue::of(session_id));
    if (!stmt.step())
        throw StoreFailure("no such session");
    return {stmt.text(0), stmt.text(1), stmt.text(2), stmt.integer(3)};
}

// `issued` and `expires` are whole seconds, unlike the millisecond expiry in access_tokens.
nlohmann::json access_claims(const Db& db, const AuthConfig& config, const SessionFacts& session,
                             std::int64_t issued, std::int64_t expires) {
    // The nesting of braces decides the JSON shape. The extra pair around "amr" makes an array
    // holding one object, and {"email"} under "providers" makes a one-element array rather than a
    // string.
    return {{"iss", config.issuer()},
            {"sub", session.user_id},
            {"aud", "authenticated"},
            {"exp", expires},
            {"iat", issued},
            {"email", user_email(db, session.user_id).value_or("")},
            {"phone", ""},
            {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
            {"user_metadata", nlohmann::json::object()},
            {"role", "authenticated"},
            {"aal", "aal1"},
            {"amr", {{{"method", session.amr_method}, {"timestamp", session.created_at}}}},
            {"session_id", session.uuid},
            {"is_anonymous", false}};
}

// Signs an access token for a device session, records it (so that forced expiry and ended
// sessions are seen), and answers it with the given refresh token.
nlohmann::json issue_access(const Db& db, const AuthConfig& config, std::int64_t session_id,
                            const std::string& refresh) {
    // Read first because it throws for an unknown session, before anything is signed or stored.
    const SessionFacts session = session_facts(db, session_id);
    // One clock reading serves both the claims and the record. With now_ms = 1000400 and a TTL of
    // 3600, ends_ms is 4600400, "iat" is 1000 and "exp" is 4601399 / 1000 = 4601.
    const std::int64_t now_ms = now_millis();
    const std::int64_t ends_ms = now_ms + config.access_ttl * 1000;
    // The claim is whole seconds, rounded up so that it never ends before the record.
    const std::int64_t expires_at = (ends_ms + 999) / 1000;
    const std::string access =
        config.key->sign(access_claims(db, config, session, now_ms / 1000, expires_at));
    // check_access_token needs this row: a correctly signed token whose hash is not stored is
    // refused. The expiry is kept in milliseconds, and the token itself is not stored.
    db.prepare("INSERT INTO access_tokens (hash, session_id, expires_at) VALUES (?1, ?2, ?3)")
        .bind(1, SqlValue::blob(token_hash(access)))
        .bind(2, SqlValue::of(session_id))
        .bind(3, SqlValue::of(ends_ms))
        .run();
    return {{"access_token", access},          {"token_type", "bearer"},
            {"expires_in", config.access_ttl}, {"expires_at", expires_at},
            {"refresh_token", refresh},        {"user", user_object(db, session.user_id)}};
}

// Issues an access token and a new refresh token; `parent` is the hash of the refresh token
// the new one replaces (empty at sign-in).
nlohmann::json issue_pair(const Db& db, const AuthConfig& config, std::int64_t session_id,
                          const std::string& parent = {}) {
    // The row holds the plain token beside its hash, because refresh_session has to return that
    // same token when a client repeats a request with the parent.
    const std::string refresh = random_token();
    db.prepare(
          "INSERT INTO refresh_tokens (hash, session_id, token, parent) VALUES (?1, ?2, ?3, ?4)")
        .bind(1, SqlValue::blob(token_hash(refresh)))
        .bind(2, SqlValue::of(session_id))
        .bind(3, SqlValue::of(refresh))
        .bind(4, parent.empty() ? SqlValue::null() : SqlValue::blob(parent))
        .run();
    return issue_access(db, config, session_id, refresh);
}

// A sign-in: a new device session (the newest one takes the account) and its first pair.
nlohmann::json start_session(const Db& db, const AuthConfig& config, const std::string& user_id,
                             const char* method) {
    // The row must exist before the UPDATE, which would otherwise change nothing. The sign-in time
    // is written before the tokens are issued because the user object in the answer reads it back.
    touch_auth_user(db, user_id);
    db.prepare("UPDATE auth_users SET last_sign_in_at = ?2 WHERE user_id = ?1")
        .bind(1, SqlValue::of(user_id))
        .bind(2, SqlValue::of(now_text()))
        .run();
    db.prepare("INSERT INTO device_sessions (user_id, created_at) VALUES (?1, ?2)")
        .bind(1, SqlValue::of(user_id))
        .bind(2, SqlValue::of(now_epoch()))
        .run();
    // Must be read before the next insert on this connection, since the auth_sessions insert below
    // replaces the value.
    const std::int64_t session_id = sqlite3_last_insert_rowid(db.handle());
    // Has to come before issue_pair: session_facts would otherwise create the record itself and
    // label the session "otp", whatever the real method was.
    db.prepare(
          "INSERT INTO auth_sessions (session_id, uuid, amr_method, created_at) "
          "VALUES (?1, ?2, ?3, ?4)")
        .bind(1, SqlValue::of(session_id))
        .bind(2, SqlValue::of(tracker_core::Uuid::new_v4().to_string()))
        .bind(3, SqlValue::of(std::string(method)))
        .bind(4, SqlValue::of(now_epoch()))
        .run();
    return issue_pair(db, config, session_id);
}

// Marks the matching one-time code used and returns its user; the code is looked up by
// its link hash, or by address and digits.
std::optional<std::string> spend_code(const Db& db, const std::string& where,
                                      const std::vector<SqlValue>& values) {
    // `where` becomes part of the SQL text, so it must be a fixed condition, as both callers pass,
    // with the user's input in `values`. The plain "?" marks are numbered from left to right, so
    // the time for the expiry test is bound last. For an address and digits the order is email,
    // code, now.
    auto stmt = db.prepare(
        "SELECT c.id, c.user_id FROM one_time_codes c JOIN users u ON u.id = c.user_id WHERE " +
        where + " AND c.used = 0 AND c.expires_at > ? ORDER BY c.id DESC LIMIT 1");
    auto bound = values;
    bound.push_back(SqlValue::of(now_epoch()));
    stmt.bind_all(bound);
    // No row covers an unknown, a spent and an expired code alike; a code whose expires_at equals
    // the current second has already expired.
    if (!stmt.step())
        return std::nullopt;
    const std::string user_id = stmt.text(1);
    db.prepare("UPDATE one_time_codes SET used = 1 WHERE id = ?1")
        .bind(1, SqlValue::of(stmt.integer(0)))
        .run();
    return user_id;
}

// The user of an unused, unexpired link made by the admin route.
std::optional<std::string> spend_magic_link(const Db& db, const std::string& hash) {
    // `hash` is the token that create_magic_link returned, and the table holds its token_hash, so
    // it is hashed again for the lookup. In one_time_codes the link's token is itself the stored
    // column value.
    auto link = db.prepare(
        "SELECT user_id FROM magic_links WHERE hash = ?1 AND used = 0 AND expires_at > ?2");
    link.bind(1, SqlValue::blob(token_hash(hash))).bind(2, SqlValue::of(now_epoch()));
    if (!link.step())
        return std::nullopt;
    db.prepare("UPDATE magic_links SET used = 1 WHERE hash = ?1")
        .bind(1, SqlValue::blob(token_hash(hash)))
        .run();
    return link.text(0);
}

// A new six-digit code for the user; earlier unused ones stop working, as the service keeps
// one outstanding token per user.
nlohmann::json new_code(const Db& db, const std::string& user_id, const std::string& email,
                        const std::string& redirect_to = {}) {
    ensure_sodium();
    std::array<char, 8> digits{};
    // The draw is uniform over 0 to 999999, and the padding keeps leading zeros, so 42 becomes
    // "000042". Six digits and the NUL fit into the eight characters. Codes are stored and
    // compared as text, so the zeros matter.
    std::snprintf(digits.data(), digits.size(), "%06u", randombytes_uniform(1000000));
    const std::string code(digits.data());
    const std::string hash = sha224_hex(email + code);
    // Must run before the insert, or the new code would be marked used as well.
    db.prepare("UPDATE one_time_codes SET used = 1 WHERE user_id = ?1 AND used = 0")
        .bind(1, SqlValue::of(user_id))
        .run();
    // An empty redirect is stored as NULL, which verify_link_redirect later turns into the
    // configured site address.
    db.prepare(
          "INSERT INTO one_time_codes (user_id, code, token_hash, created_at, expires_at, "
          "redirect_to) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind_all({SqlValue::of(user_id), SqlValue::of(code), SqlValue::of(hash),
                   SqlValue::of(now_epoch()), SqlValue::of(now_epoch() + kOtpTtlSecs),
                   redirect_to.empty() ? SqlValue::null() : SqlValue::of(redirect_to)})
        .run();
    return {{"code", code}, {"token_hash", hash}};
}

// Spent and replaced codes count too, as do those made by generate_link, so using a code does not
// shorten the wait before the next one. MAX over no rows still returns one row, holding NULL,
// hence the is_null test.
std::optional<std::int64_t> seconds_since_last_code(const Db& db, const std::string& user_id) {
    auto stmt = db.prepare("SELECT MAX(created_at) FROM one_time_codes WHERE user_id = ?1");
    stmt.bind(1, SqlValue::of(user_id));
    if (!stmt.step() || stmt.is_null(0))
        return std::nullopt;
    return now_epoch() - stmt.integer(0);
}

// A user without an auth record or without a stored hash matches no password. The stored string
// carries its own salt and cost settings, so hashes made with other limits still verify; the
// library returns 0 for a match.
bool password_matches(const Db& db, const std::string& user_id, const std::string& password) {
    auto stmt = db.prepare("SELECT password_hash FROM auth_users WHERE user_id = ?1");
    stmt.bind(1, SqlValue::of(user_id));
    if (!stmt.step() || stmt.is_null(0))
        return false;
    const std::string stored = stmt.text(0);
    ensure_sodium();
    return crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
}

}  // namespace

HttpError auth_error(int status, std::string code, std::string message) {
    HttpError error{status, std::move(code), std::move(message), nullptr};
    // Built from the members of `error`, because the parameters have been moved from by now. The
    // status appears both in the error and in its JSON body.
    error.body = {{"code", status}, {"error_code", error.code}, {"msg", error.message}};
    return error;
}

void ensure_auth_schema(const Db& db) {
    db.exec(kAuthSchema);
}

// Makes refresh tokens, magic link tokens and portal cookies. The base64url form lets them travel
// in URLs and headers.
std::string random_token() {
    ensure_sodium();
    std::array<unsigned char, kTokenBytes> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return base64url_encode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// An unkeyed BLAKE2b digest of 32 raw bytes. It may contain zero bytes, so it has to be bound as a
// blob, not as text. Without a salt the same token gives the same hash, which is what lets it
// serve as a lookup key; changing the function would orphan the rows already stored.
std::string token_hash(const std::string& token) {
    ensure_sodium();
    std::array<unsigned char, crypto_generichash_BYTES> digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr,
                       0);
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Creates the user if needed and returns the plain token, which cannot be read back later because
// the table keeps its hash. verify_one_time redeems it through spend_magic_link.
std::string create_magic_link(const Db& db, const std::string& email) {
    const std::string user_id = ensure_user(db, email);
    const std::string hash = random_token();
    db.prepare("INSERT INTO magic_links (hash, user_id, expires_at) VALUES (?1, ?2, ?3)")
        .bind(1, SqlValue::blob(token_hash(hash)))
        .bind(2, SqlValue::of(user_id))
        .bind(3, SqlValue::of(now_epoch() + kMagicLinkTtlSecs))
        .run();
    return hash;
}

HttpResult<nlohmann::json> verify_one_time(const Db& db, const AuthConfig& config,
                                           const nlohmann::json& body) {
    const auto type = string_member(body, "type");
    // A missing type is an empty optional, which differs from both names and so is refused here
    // too.
    if (type != "magiclink" && type != "email")
        return fail(400, "validation_failed", "Unsupported verification type");
    const auto hash = string_member(body, "token_hash");
    const auto token = string_member(body, "token");
    const auto email = string_member(body, "email");
    // When a request carries both forms, the hash wins and the address and digits are ignored.
    const bool by_hash = hash && !hash->empty();
    const bool by_code = token && !token->empty() && email && !email->empty();
    if (!by_hash && !by_code) {
        return fail(400, "validation_failed",
                    "Verify requires either a token or a token hash with an email");
    }
    // Covers spending the code and starting the session, so that one is not stored without the
    // other.
    Transaction tx(db);
    std::optional<std::string> user_id;
    if (by_hash) {
        // A hash may come from either kind of link: those of new_code are tried first, then those
        // of create_magic_link.
        user_id = spend_code(db, "c.token_hash = ?", {SqlValue::of(*hash)});
        if (!user_id)
            user_id = spend_magic_link(db, *hash);
    } else {
        user_id = spend_code(db, "u.email = ? AND c.code = ?",
                             {SqlValue::of(*email), SqlValue::of(*token)});
    }
    if (!user_id) {
        return fail(
            403, "otp_expired",
            by_hash ? "Email link is invalid or has expired" : "Token has expired or is invalid");
    }
    // The service names how the session began: a link ("magiclink") or a typed code ("otp").
    auto answer = start_session(db, config, *user_id, type == "magiclink" ? "magiclink" : "otp");
    tx.commit();
    return answer;
}

// Reports success and failure alike as a URL to send the browser to, with the outcome in the
// fragment. It looks in one_time_codes alone, so a token from create_magic_link ends in the error
// URL. It does not use spend_code because it also needs the row's redirect_to.
std::string verify_link_redirect(const Db& db, const AuthConfig& config, const std::string& token,
                                 const std::string& type) {
    Transaction tx(db);
    auto stmt = db.prepare(
        "SELECT id, user_id, COALESCE(redirect_to, '') FROM one_time_codes "
        "WHERE token_hash = ?1 AND used = 0 AND expires_at > ?2");
    stmt.bind(1, SqlValue::of(token)).bind(2, SqlValue::of(now_epoch()));
    // The query is stepped last, so a wrong type or an empty token never reaches the table.
    if (type != "magiclink" || token.empty() || !stmt.step()) {
        return config.site_url + "#error=access_denied&error_code=otp_expired&error_description=" +
               tracker_core::percent_encode("Email link is invalid or has expired");
    }
    // The target comes from the row written when the link was made; an empty one falls back to the
    // site address.
    const std::string redirect = stmt.text(2).empty() ? config.site_url : stmt.text(2);
    db.prepare("UPDATE one_time_codes SET used = 1 WHERE id = ?1")
        .bind(1, SqlValue::of(stmt.integer(0)))
        .run();
    const auto session = start_session(db, config, stmt.text(1), "magiclink");
    tx.commit();
    // expires_at and expires_in are numbers, so dump() gives their digits. Strings are taken out
    // with get, because dump() would put quotes around them.
    const auto text = [&](const char* key) {
        const auto& v = session[key];
        return tracker_core::percent_encode(v.is_string() ? v.get<std::string>() : v.dump());
    };
    return redirect + "#access_token=" + text("access_token") +
           "&expires_at=" + text("expires_at") + "&expires_in=" + text("expires_in") +
           "&refresh_token=" + text("refresh_token") + "&token_type=bearer&type=magiclink";
}

HttpResult<nlohmann::json> password_grant(const Db& db, const AuthConfig& config,
                                          const nlohmann::json& body) {
    const auto email = string_member(body, "email");
    if (!email || email->empty())
        return fail(400, "validation_failed", "missing email or phone");
    // A missing password becomes an empty one and ends in the same invalid_credentials answer as a
    // wrong password or an unknown address.
    const auto password = string_member(body, "password").value_or("");
    Transaction tx(db);
    const auto user_id = find_user_by_email(db, *email);
    if (!user_id || password.empty() || !password_matches(db, *user_id, password))
        return fail(400, "invalid_credentials", "Invalid login credentials");
    auto answer = start_session(db, config, *user_id, "password");
    tx.commit();
    return answer;
}

// Creates a code and answers with an empty object; the code itself can be read through
// latest_one_time_code.
HttpResult<nlohmann::json> send_email_otp(const Db& db, const AuthConfig& config,
                                          const nlohmann::json& body) {
    if (!body.is_object())
        return fail(400, "validation_failed", "the request body must be a JSON object");
    QUORVEL_TRY(email, email_of(body));
    const auto create = body.find("create_user");
    // Creation is refused only for an explicit false; a missing key or a value that is not a
    // boolean allows it.
    const bool may_create = create == body.end() || !create->is_boolean() || create->get<bool>();
    Transaction tx(db);
    auto user_id = find_user_by_email(db, email);
    if (!user_id && !may_create)
        return fail(422, "otp_disabled", "Signups not allowed for otp");
    if (user_id) {
        const auto since = seconds_since_last_code(db, *user_id);
        // With an interval of 60 and a last code 45 seconds old, the message asks for 15 more
        // seconds. At exactly 60 the request goes through. A user created below has no earlier
        // code and skips this test.
        if (since && *since < config.otp_interval_secs) {
            return fail(429, "over_email_send_rate_limit",
                        "For security purposes, you can only request this after " +
                            std::to_string(config.otp_interval_secs - *since) + " seconds.");
        }
    } else {
        user_id = ensure_user(db, email);
    }
    touch_auth_user(db, *user_id);
    (void)new_code(db, *user_id, email);
    tx.commit();
    return nlohmann::json::object();
}

// Makes a code and returns the user object extended with the link, the digits and the hash, so
// that the caller can deliver them itself. The send interval of send_email_otp is not applied
// here.
HttpResult<nlohmann::json> generate_link(const Db& db, const AuthConfig& config,
                                         const nlohmann::json& body) {
    if (!body.is_object())
        return fail(400, "validation_failed", "the request body must be a JSON object");
    const auto type = string_member(body, "type").value_or("");
    if (type != "magiclink") {
        return fail(400, "validation_failed", "Invalid email action link type requested: " + type);
    }
    QUORVEL_TRY(email, email_of(body));
    std::string redirect = string_member(body, "redirect_to").value_or("");
    // A top-level "redirect_to" wins over the one inside "options", and the site address is the
    // last resort. string_member copes with an "options" that is no object.
    if (const auto options = body.find("options"); redirect.empty() && options != body.end())
        redirect = string_member(*options, "redirect_to").value_or("");
    if (redirect.empty())
        redirect = config.site_url;
    Transaction tx(db);
    // As the service does for a magic link, an unknown address becomes a new user.
    const std::string user_id = ensure_user(db, email);
    // Withdraws any code still outstanding for this user, including one made by send_email_otp.
    // The redirect is stored with the new code, and verify_link_redirect reads it from there, not
    // from the link's query.
    const auto code = new_code(db, user_id, email, redirect);
    auto answer = user_object(db, user_id);
    const std::string hash = code["token_hash"];
    answer["action_link"] = config.issuer() + "/verify?token=" + hash +
                            "&type=magiclink&redirect_to=" + tracker_core::percent_encode(redirect);
    answer["email_otp"] = code["code"];
    answer["hashed_token"] = hash;
    answer["redirect_to"] = redirect;
    answer["verification_type"] = "magiclink";
    tx.commit();
    return answer;
}

HttpResult<nlohmann::json> admin_create_user(const Db& db, const nlohmann::json& body) {
    if (!body.is_object())
        return fail(400, "validation_failed", "the request body must be a JSON object");
    QUORVEL_TRY(email, email_of(body));
    const auto password = string_member(body, "password");
    // An absent password is accepted and leaves the user with codes and links to sign in; an empty
    // string is present, and therefore too short.
    if (password && password->size() < 6) {
        return fail(422, "weak_password", "Password should be at least 6 characters.");
    }
    Transaction tx(db);
    // Must come before ensure_user, which generate_link calls for known and new addresses alike.
    // Without this test the request would set the password of an existing user.
    if (find_user_by_email(db, email)) {
        return fail(422, "email_exists",
                    "A user with this email address has already been registered");
    }
    const std::string user_id = ensure_user(db, email);
    touch_auth_user(db, user_id);
    if (password)
        set_password(db, user_id, *password);
    auto answer = user_object(db, user_id);
    tx.commit();
    return answer;
}

// Reading does not spend the code. Expired ones are still returned, since only `used` is tested,
// so the caller has to look at expires_at. nullopt means an unknown address or no unused code.
std::optional<nlohmann::json> latest_one_time_code(const Db& db, const std::string& email) {
    auto stmt = db.prepare(
        "SELECT c.code, c.token_hash, c.expires_at FROM one_time_codes c "
        "JOIN users u ON u.id = c.user_id WHERE u.email = ?1 AND c.used = 0 "
        "ORDER BY c.id DESC LIMIT 1");
    stmt.bind(1, SqlValue::of(email));
    if (!stmt.step())
        return std::nullopt;
    return nlohmann::json{{"email", email},
                          {"code", stmt.text(0)},
                          {"token_hash", stmt.text(1)},
                          {"expires_at", stmt.integer(2)}};
}

// Opens no transaction of its own, so admin_create_user can call it inside one. Sessions that
// already exist are left as they are.
void set_password(const Db& db, const std::string& user_id, const std::string& password) {
    ensure_sodium();
    std::array<char, crypto_pwhash_STRBYTES> hashed{};
    // Draws a new salt on each call and writes a NUL-terminated string holding the salt and cost
    // settings, so equal passwords give different hashes. Running out of memory is the failure to
    // expect here.
    if (crypto_pwhash_str(hashed.data(), password.data(), password.size(),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        throw std::runtime_error("password hashing ran out of memory");
    }
    // Without the row the UPDATE below would match nothing and the password would be lost
    // silently.
    touch_auth_user(db, user_id);
    db.prepare("UPDATE auth_users SET password_hash = ?2 WHERE user_id = ?1")
        .bind(1, SqlValue::of(user_id))
        .bind(2, SqlValue::of(std::string(hashed.data())))
        .run();
}

// An unused token is exchanged for a new pair. A spent one is answered again with its unused
// successor if it was spent a moment ago; otherwise all refresh tokens of the session are spent.
HttpResult<nlohmann::json> refresh_session(const Db& db, const AuthConfig& config,
                                           const nlohmann::json& body) {
    const auto token = string_member(body, "refresh_token");
    if (!token || token->empty()) {
        return fail(400, "validation_failed", "refresh_token required");
    }
    const std::string hash = token_hash(*token);
    Transaction tx(db);
    // The join hides tokens of ended sessions, so they get the same answer as unknown ones.
    auto found = db.prepare(
        "SELECT r.session_id, r.used, COALESCE(r.used_at, 0) FROM refresh_tokens r "
        "JOIN device_sessions s ON s.id = r.session_id WHERE r.hash = ?1 AND s.ended = 0");
    found.bind(1, SqlValue::blob(hash));
    if (!found.step()) {
        return fail(400, "refresh_token_not_found",
                    "Invalid Refresh Token: Refresh Token Not Found");
    }
    const std::int64_t session_id = found.integer(0);
    nlohmann::json answer;
    if (found.integer(1) != 0) {
        // Finds the successor only while it is unused. Once that one has been exchanged too,
        // repeating the parent counts as reuse even inside the window.
        auto child = db.prepare("SELECT token FROM refresh_tokens WHERE parent = ?1 AND used = 0");
        child.bind(1, SqlValue::blob(hash));
        // With refresh_reuse_secs at 10, a token spent at 50000 ms is still recent at 58000 ms,
        // since 8000 <= 10000. Revoked tokens have used_at = 0, which puts them far outside the
        // window.
        const bool recent = now_millis() - found.integer(2) <= config.refresh_reuse_secs * 1000;
        if (!recent || !child.step()) {
            // A spent token from outside the reuse window: the family may be stolen.
            db.prepare("UPDATE refresh_tokens SET used = 1, used_at = 0 WHERE session_id = ?1")
                .bind(1, SqlValue::of(session_id))
                .run();
            // This error path has to commit, or the revocation just written would be lost. It
            // touches refresh tokens alone: the session is not marked ended, and access tokens
            // already issued keep their own expiry.
            tx.commit();
            return fail(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
        }
        // Returns the existing successor instead of making another, so a client that lost the
        // first answer, or sent two requests at once, ends up with one refresh token.
        answer = issue_access(db, config, session_id, child.text(0));
    } else {
        // Spending the token and adding its successor belong to one transaction; used_at in
        // milliseconds starts the reuse window.
        db.prepare("UPDATE refresh_tokens SET used = 1, used_at = ?2 WHERE hash = ?1")
            .bind(1, SqlValue::blob(hash))
            .bind(2, SqlValue::of(now_millis()))
            .run();
        // Passing the hash as the parent links the new token to this one, which the successor
        // query above depends on.
        answer = issue_pair(db, config, session_id, hash);
    }
    tx.commit();
    return answer;
}

TokenCheck check_access_token(const Db& db, const AuthConfig& config,
                              const std::string& access_token) {
    const auto claims = config.key->verify(access_token);
    // The tests run from left to right: the signature result is checked before the claims are
    // read, and "exp" must be present as an integer because it is read as one further down.
    if (!claims || text_member(*claims, "aud") != "authenticated" ||
        text_member(*claims, "role") != "authenticated" || text_member(*claims, "sub").empty() ||
        text_member(*claims, "session_id").empty() || !claims->contains("exp") ||
        !(*claims)["exp"].is_number_integer()) {
        return {};
    }
    // The record decides what the signature cannot: a forced expiry and an ended session.
    auto stmt = db.prepare(
        "SELECT s.user_id, s.id, a.expires_at > ?2, s.ended FROM access_tokens a "
        "JOIN device_sessions s ON s.id = a.session_id WHERE a.hash = ?1");
    // Column 2 is the result of an SQL comparison, 1 while the record is in force and 0 after; it
    // compares milliseconds, while "exp" below is in seconds.
    stmt.bind(1, SqlValue::blob(token_hash(access_token))).bind(2, SqlValue::of(now_millis()));
    // The session's stored owner must match the "sub" claim; an unknown hash and a mismatch give
    // the same default result.
    if (!stmt.step() || stmt.text(0) != text_member(*claims, "sub"))
        return {};
    // Tested before expiry, so a token that is both expired and from an ended session reports
    // Ended.
    if (stmt.integer(3) != 0)
        return {TokenState::Ended, std::nullopt};
    // Either limit is enough. The claim is rounded up, so the record normally runs out first, and
    // expire_access_tokens works through the record alone.
    if (stmt.integer(2) == 0 || (*claims)["exp"].get<std::int64_t>() <= now_epoch())
        return {TokenState::Expired, std::nullopt};
    return {TokenState::Valid, Principal{stmt.text(0), stmt.integer(1)}};
}

// Drops the reason, so an ended and an expired token look the same to the caller;
// check_access_token keeps them apart.
std::optional<Principal> authenticate(const Db& db, const AuthConfig& config,
                                      const std::string& access_token) {
    return check_access_token(db, config, access_token).who;
}

// Sets a flag instead of deleting rows. check_access_token and refresh_session both read it, so
// access and refresh tokens of an ended session stop working at once. "others" spares the caller's
// own session, and an unknown or empty scope changes nothing.
HttpStatus end_sessions(const Db& db, const Principal& who, const std::string& scope) {
    if (scope == "local") {
        db.prepare("UPDATE device_sessions SET ended = 1 WHERE id = ?1")
            .bind(1, SqlValue::of(who.session_id))
            .run();
    } else if (scope == "global") {
        db.prepare("UPDATE device_sessions SET ended = 1 WHERE user_id = ?1")
            .bind(1, SqlValue::of(who.user_id))
            .run();
    } else if (scope == "others") {
        db.prepare("UPDATE device_sessions SET ended = 1 WHERE user_id = ?1 AND id <> ?2")
            .bind(1, SqlValue::of(who.user_id))
            .bind(2, SqlValue::of(who.session_id))
            .run();
    } else {
        return fail(400, "validation_failed", "Unsupported logout scope \"" + scope + "\"");
    }
    return tracker_core::ok_unit;
}

nlohmann::json user_answer(const Db& db, const Principal& who) {
    return user_object(db, who.user_id);
}

// Applies to the tokens of all users. Their signatures and "exp" claims stay valid, but the stored
// expiry of 0 makes check_access_token report Expired. Refresh tokens are untouched, so clients
// can go on with a new access token.
void expire_access_tokens(const Db& db) {
    db.exec("UPDATE access_tokens SET expires_at = 0");
}

// Returns the plain cookie value and stores its hash, so the value has to be passed on now; it
// cannot be recovered from the table.
std::string create_portal_cookie(const Db& db, const std::string& user_id) {
    const std::string cookie = random_token();
    db.prepare("INSERT INTO portal_cookies (hash, user_id, expires_at) VALUES (?1, ?2, ?3)")
        .bind(1, SqlValue::blob(token_hash(cookie)))
        .bind(2, SqlValue::of(user_id))
        .bind(3, SqlValue::of(now_epoch() + kCookieTtlSecs))
        .run();
    return cookie;
}

// Looks the cookie up by hash without consuming it, so it works repeatedly until it expires.
// Unknown and expired cookies both give nullopt.
std::optional<std::string> portal_cookie_user(const Db& db, const std::string& cookie) {
    auto stmt =
        db.prepare("SELECT user_id FROM portal_cookies WHERE hash = ?1 AND expires_at > ?2");
    stmt.bind(1, SqlValue::blob(token_hash(cookie))).bind(2, SqlValue::of(now_epoch()));
    if (!stmt.step())
        return std::nullopt;
    return stmt.text(0);
}

}  // namespace devserver
