#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "http_util.hpp"
#include "store.hpp"

namespace devserver {

// Who a valid access token belongs to.
struct Principal {
    std::string user_id;
    std::int64_t session_id = 0;
};

// A fresh random token: 32 bytes from libsodium's CSPRNG, URL-safe Base64 without padding.
std::string random_token();

// The stored form of a token: its BLAKE2b-256 hash.
std::string token_hash(const std::string& token);

// Magic links live ten minutes and work once.
inline constexpr std::int64_t kMagicLinkTtlSecs = 600;

// Creates a one-time magic-link token hash for the user (created when unknown).
std::string create_magic_link(const Db& db, const std::string& email);

// POST /auth/v1/verify: the token hash buys a new device session and its first pair.
HttpResult<nlohmann::json> verify_magic_link(const Db& db, const nlohmann::json& body,
                                             std::int64_t access_ttl);

// How long a just-replaced refresh token may be sent again (a client that lost the answer
// of its renewal) and still get the session's current pair.
inline constexpr std::int64_t kDefaultRefreshReuseSecs = 10;

// POST /auth/v1/token?grant_type=refresh_token: rotates the refresh token. A token replaced
// at most `reuse_secs` ago whose successor is still unspent gets a new access token with that
// successor; any other spent token revokes every refresh token of its session.
HttpResult<nlohmann::json> refresh_session(const Db& db, const nlohmann::json& body,
                                           std::int64_t access_ttl, std::int64_t reuse_secs);

enum class TokenState { Valid, Expired, Invalid };

struct TokenCheck {
    TokenState state = TokenState::Invalid;
    std::optional<Principal> who;  // set when Valid
};

// Whether an access token is valid, only expired (a known token of a live session past its
// lifetime), or unknown / of an ended session.
TokenCheck check_access_token(const Db& db, const std::string& access_token);

// The owner of an unexpired access token of a session that has not ended.
std::optional<Principal> authenticate(const Db& db, const std::string& access_token);

// Ends auth sessions: their access and refresh tokens stop working. "local" ends the
// caller's, "global" every session of the user, "others" all but the caller's.
HttpStatus end_sessions(const Db& db, const Principal& who, const std::string& scope);

// GET /auth/v1/user.
nlohmann::json user_answer(const Db& db, const Principal& who);

// Ends the life of every access token issued so far.
void expire_access_tokens(const Db& db);

// Cookie sessions of the portal's pages.
std::string create_portal_cookie(const Db& db, const std::string& user_id);
std::optional<std::string> portal_cookie_user(const Db& db, const std::string& cookie);

}  // namespace devserver
