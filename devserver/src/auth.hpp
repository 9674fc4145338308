#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "http_util.hpp"
#include "jwt.hpp"
#include "store.hpp"

namespace devserver {

// Who a valid access token belongs to.
struct Principal {
    std::string user_id;
    std::int64_t session_id = 0;
};

// How the auth side signs and times its tokens.
struct AuthConfig {
    const JwtKey* key = nullptr;
    std::string site_url;  // the server's own base URL, "http://127.0.0.1:54321"
    std::int64_t access_ttl = 3600;
    std::int64_t refresh_reuse_secs = 10;
    std::int64_t otp_interval_secs = 60;
    // "<site_url>/auth/v1", the "iss" of every access token.
    std::string issuer() const { return site_url + "/auth/v1"; }
};

// The auth service's error form: {"code": status, "error_code": code, "msg": message}.
HttpError auth_error(int status, std::string code, std::string message);

// Creates the tables only the auth side uses (sessions' ids, one-time codes, passwords).
void ensure_auth_schema(const Db& db);

// A fresh random token: 32 bytes from libsodium's CSPRNG, URL-safe Base64 without padding.
std::string random_token();

// The stored form of a token: its BLAKE2b-256 hash.
std::string token_hash(const std::string& token);

// Magic links live ten minutes and work once; one-time codes live an hour.
inline constexpr std::int64_t kMagicLinkTtlSecs = 600;
inline constexpr std::int64_t kOtpTtlSecs = 3600;

// Creates a one-time magic-link token hash for the user (created when unknown).
std::string create_magic_link(const Db& db, const std::string& email);

// POST /auth/v1/verify: {"type":"magiclink"|"email","token_hash"} or
// {"type":"magiclink"|"email","email","token"} buys a new device session and its first pair.
HttpResult<nlohmann::json> verify_one_time(const Db& db, const AuthConfig& config,
                                           const nlohmann::json& body);

// GET /auth/v1/verify?token=H&type=magiclink (a generate_link "action_link" opened in a
// browser): where to send the browser. With a valid hash, the link's redirect_to with the new
// session in the fragment (access_token, expires_at, expires_in, refresh_token, token_type,
// type); otherwise the site URL with "#error=access_denied&error_code=otp_expired&…". Only
// the redirect_to recorded with the link is used, never one from the query: no open redirect.
std::string verify_link_redirect(const Db& db, const AuthConfig& config, const std::string& token,
                                 const std::string& type);

// POST /auth/v1/token?grant_type=password {"email","password"}.
HttpResult<nlohmann::json> password_grant(const Db& db, const AuthConfig& config,
                                          const nlohmann::json& body);

// POST /auth/v1/otp {"email"[,"create_user"]}: stores a six-digit code for the address
// (no mail leaves this machine; the admin side reads it). Answers {}.
HttpResult<nlohmann::json> send_email_otp(const Db& db, const AuthConfig& config,
                                          const nlohmann::json& body);

// POST /auth/v1/admin/generate_link {"type":"magiclink","email"[,"redirect_to"]}: the user
// (created when unknown) and "action_link", "email_otp", "hashed_token", "redirect_to",
// "verification_type".
HttpResult<nlohmann::json> generate_link(const Db& db, const AuthConfig& config,
                                         const nlohmann::json& body);

// POST /auth/v1/admin/users {"email"[,"password"][,"email_confirm"]}: the new user.
HttpResult<nlohmann::json> admin_create_user(const Db& db, const nlohmann::json& body);

// The newest unused one-time code of an address: {"email","code","token_hash","expires_at"}.
std::optional<nlohmann::json> latest_one_time_code(const Db& db, const std::string& email);

// Gives the user a password (stored as an Argon2id hash).
void set_password(const Db& db, const std::string& user_id, const std::string& password);

// POST /auth/v1/token?grant_type=refresh_token: rotates the refresh token. A token replaced
// at most `refresh_reuse_secs` ago whose successor is still unspent gets a new access token
// with that successor; any other spent token revokes every refresh token of its session.
HttpResult<nlohmann::json> refresh_session(const Db& db, const AuthConfig& config,
                                           const nlohmann::json& body);

// Ended: a token this server signed whose auth session was signed out or released.
enum class TokenState { Valid, Expired, Ended, Invalid };

struct TokenCheck {
    TokenState state = TokenState::Invalid;
    std::optional<Principal> who;  // set when Valid
};

// Whether an access token is valid, only expired (one this server signed and recorded, of a
// live session, past its lifetime or force-expired), of an ended session, or anything else:
// a bad signature, wrong claims, never issued here.
TokenCheck check_access_token(const Db& db, const AuthConfig& config,
                              const std::string& access_token);

// The owner of an unexpired access token of a session that has not ended.
std::optional<Principal> authenticate(const Db& db, const AuthConfig& config,
                                      const std::string& access_token);

// Ends auth sessions: their access and refresh tokens stop working. "local" ends the
// caller's, "global" every session of the user, "others" all but the caller's.
HttpStatus end_sessions(const Db& db, const Principal& who, const std::string& scope);

// GET /auth/v1/user: the auth service's user object.
nlohmann::json user_answer(const Db& db, const Principal& who);

// Ends the life of every access token issued so far.
void expire_access_tokens(const Db& db);

// Cookie sessions of the portal's pages.
std::string create_portal_cookie(const Db& db, const std::string& user_id);
std::optional<std::string> portal_cookie_user(const Db& db, const std::string& cookie);

}  // namespace devserver
