#include "auth.hpp"

#include <sodium.h>

#include <array>
#include <stdexcept>

namespace devserver {
namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::int64_t kCookieTtlSecs = 12 * 3600;

void ensure_sodium() {
    static const int ready = sodium_init();
    if (ready < 0)
        throw std::runtime_error("libsodium failed to initialise");
}

// Issues an access token for a device session and answers it with the given refresh token.
nlohmann::json issue_access(const Db& db, std::int64_t session_id, std::int64_t access_ttl,
                            const std::string& refresh) {
    const std::string access = random_token();
    const std::int64_t expires_at = now_epoch() + access_ttl;
    db.prepare("INSERT INTO access_tokens (hash, session_id, expires_at) VALUES (?1, ?2, ?3)")
        .bind(1, SqlValue::blob(token_hash(access)))
        .bind(2, SqlValue::of(session_id))
        .bind(3, SqlValue::of(now_millis() + access_ttl * 1000))
        .run();
    return {{"access_token", access},
            {"token_type", "bearer"},
            {"expires_in", access_ttl},
            {"expires_at", expires_at},
            {"refresh_token", refresh}};
}

// Issues an access token and a new refresh token; `parent` is the hash of the refresh token
// the new one replaces (empty at sign-in).
nlohmann::json issue_pair(const Db& db, std::int64_t session_id, std::int64_t access_ttl,
                          const std::string& parent = {}) {
    const std::string refresh = random_token();
    db.prepare(
          "INSERT INTO refresh_tokens (hash, session_id, token, parent) VALUES (?1, ?2, ?3, ?4)")
        .bind(1, SqlValue::blob(token_hash(refresh)))
        .bind(2, SqlValue::of(session_id))
        .bind(3, SqlValue::of(refresh))
        .bind(4, parent.empty() ? SqlValue::null() : SqlValue::blob(parent))
        .run();
    return issue_access(db, session_id, access_ttl, refresh);
}

nlohmann::json user_object(const Db& db, const std::string& user_id) {
    return {{"id", user_id}, {"email", user_email(db, user_id).value_or("")}};
}

std::optional<std::string> string_member(const nlohmann::json& body, const char* key) {
    if (!body.is_object())
        return std::nullopt;
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::string random_token() {
    ensure_sodium();
    std::array<unsigned char, kTokenBytes> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    std::string out(
        sodium_base64_ENCODED_LEN(kTokenBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(out.find('\0'));
    return out;
}

std::string token_hash(const std::string& token) {
    ensure_sodium();
    std::array<unsigned char, crypto_generichash_BYTES> digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr,
                       0);
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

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

HttpResult<nlohmann::json> verify_magic_link(const Db& db, const nlohmann::json& body,
                                             std::int64_t access_ttl) {
    if (string_member(body, "type") != "magiclink") {
        return http_error(400, "validation_failed", "type must be \"magiclink\"");
    }
    const auto hash = string_member(body, "token_hash");
    if (!hash || hash->empty())
        return http_error(400, "validation_failed", "token_hash missing");
    Transaction tx(db);
    auto link = db.prepare(
        "SELECT user_id FROM magic_links WHERE hash = ?1 AND used = 0 AND expires_at > ?2");
    link.bind(1, SqlValue::blob(token_hash(*hash))).bind(2, SqlValue::of(now_epoch()));
    if (!link.step()) {
        return http_error(403, "otp_expired", "Email link is invalid or has expired");
    }
    const std::string user_id = link.text(0);
    db.prepare("UPDATE magic_links SET used = 1 WHERE hash = ?1")
        .bind(1, SqlValue::blob(token_hash(*hash)))
        .run();
    db.prepare("INSERT INTO device_sessions (user_id, created_at) VALUES (?1, ?2)")
        .bind(1, SqlValue::of(user_id))
        .bind(2, SqlValue::of(now_epoch()))
        .run();
    const std::int64_t session_id = sqlite3_last_insert_rowid(db.handle());
    auto answer = issue_pair(db, session_id, access_ttl);
    answer["user"] = user_object(db, user_id);
    tx.commit();
    return answer;
}

HttpResult<nlohmann::json> refresh_session(const Db& db, const nlohmann::json& body,
                                           std::int64_t access_ttl, std::int64_t reuse_secs) {
    const auto token = string_member(body, "refresh_token");
    if (!token || token->empty()) {
        return http_error(400, "invalid_grant", "refresh_token missing");
    }
    const std::string hash = token_hash(*token);
    Transaction tx(db);
    auto found = db.prepare(
        "SELECT r.session_id, s.user_id, r.used, COALESCE(r.used_at, 0) FROM refresh_tokens r "
        "JOIN device_sessions s ON s.id = r.session_id WHERE r.hash = ?1 AND s.ended = 0");
    found.bind(1, SqlValue::blob(hash));
    if (!found.step()) {
        return http_error(400, "refresh_token_not_found",
                          "Invalid Refresh Token: Refresh Token Not Found");
    }
    const std::int64_t session_id = found.integer(0);
    const std::string user_id = found.text(1);
    nlohmann::json answer;
    if (found.integer(2) != 0) {
        auto child = db.prepare("SELECT token FROM refresh_tokens WHERE parent = ?1 AND used = 0");
        child.bind(1, SqlValue::blob(hash));
        const bool recent = now_millis() - found.integer(3) <= reuse_secs * 1000;
        if (!recent || !child.step()) {
            // A spent token from outside the reuse window: the family may be stolen.
            db.prepare("UPDATE refresh_tokens SET used = 1, used_at = 0 WHERE session_id = ?1")
                .bind(1, SqlValue::of(session_id))
                .run();
            tx.commit();
            return http_error(400, "refresh_token_already_used",
                              "Invalid Refresh Token: Already Used");
        }
        answer = issue_access(db, session_id, access_ttl, child.text(0));
    } else {
        db.prepare("UPDATE refresh_tokens SET used = 1, used_at = ?2 WHERE hash = ?1")
            .bind(1, SqlValue::blob(hash))
            .bind(2, SqlValue::of(now_millis()))
            .run();
        answer = issue_pair(db, session_id, access_ttl, hash);
    }
    answer["user"] = user_object(db, user_id);
    tx.commit();
    return answer;
}

TokenCheck check_access_token(const Db& db, const std::string& access_token) {
    auto stmt = db.prepare(
        "SELECT s.user_id, s.id, a.expires_at > ?2 FROM access_tokens a JOIN device_sessions s "
        "ON s.id = a.session_id WHERE a.hash = ?1 AND s.ended = 0");
    stmt.bind(1, SqlValue::blob(token_hash(access_token))).bind(2, SqlValue::of(now_millis()));
    if (!stmt.step())
        return {};
    if (stmt.integer(2) == 0)
        return {TokenState::Expired, std::nullopt};
    return {TokenState::Valid, Principal{stmt.text(0), stmt.integer(1)}};
}

std::optional<Principal> authenticate(const Db& db, const std::string& access_token) {
    return check_access_token(db, access_token).who;
}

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
        return http_error(400, "validation_failed", "Unsupported logout scope \"" + scope + "\"");
    }
    return tracker_core::ok_unit;
}

nlohmann::json user_answer(const Db& db, const Principal& who) {
    auto out = user_object(db, who.user_id);
    out["aud"] = "authenticated";
    out["role"] = "authenticated";
    return out;
}

void expire_access_tokens(const Db& db) {
    db.exec("UPDATE access_tokens SET expires_at = 0");
}

std::string create_portal_cookie(const Db& db, const std::string& user_id) {
    const std::string cookie = random_token();
    db.prepare("INSERT INTO portal_cookies (hash, user_id, expires_at) VALUES (?1, ?2, ?3)")
        .bind(1, SqlValue::blob(token_hash(cookie)))
        .bind(2, SqlValue::of(user_id))
        .bind(3, SqlValue::of(now_epoch() + kCookieTtlSecs))
        .run();
    return cookie;
}

std::optional<std::string> portal_cookie_user(const Db& db, const std::string& cookie) {
    auto stmt =
        db.prepare("SELECT user_id FROM portal_cookies WHERE hash = ?1 AND expires_at > ?2");
    stmt.bind(1, SqlValue::blob(token_hash(cookie))).bind(2, SqlValue::of(now_epoch()));
    if (!stmt.step())
        return std::nullopt;
    return stmt.text(0);
}

}  // namespace devserver
