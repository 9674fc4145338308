#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tracker_core/result.hpp>

// OpenSSL's key type, kept out of this header.
struct evp_pkey_st;

namespace portal {

// Why a token was refused. Every variant is answered 401; the text is only logged.
enum class TokenError {
    Malformed,       // not three Base64url parts of JSON, or a claim of the wrong type
    UnsupportedAlg,  // "none", an unknown alg, or HS256 while no secret is configured
    UnknownKey,      // no key with the token's "kid"
    KeyMismatch,     // the key's type does not fit the alg (key confusion)
    BadSignature,
    Expired,
    WrongAudience,
    WrongIssuer,
    WrongRole,
    BadSubject,
};

std::string_view token_error_text(TokenError error);

// One public key of the auth service's JWKS, owned.
struct PublicKey {
    enum class Type { Ec, Rsa };
    Type type = Type::Ec;
    std::string alg;  // the JWK's "alg" when it names one, else empty
    std::shared_ptr<evp_pkey_st> key;
};

// Keys by "kid".
using KeySet = std::map<std::string, PublicKey>;

// The keys of a JWKS document that this verifier can use: EC P-256 ("ES256") and RSA of at
// least 2048 bits ("RS256"). Keys of other kinds, private keys and keys without "kid" are
// skipped; an unreadable document is an error.
tracker_core::Result<KeySet, std::string> parse_jwks(std::string_view document);

// The verified claims the portal relies on.
struct Claims {
    std::string sub;                        // a canonical lower-case UUID
    std::optional<std::string> session_id;  // the auth session, when the token names one
    std::int64_t exp = 0;
    nlohmann::json raw;  // all claims, handed to the database as request.jwt.claims
};

struct VerifyRules {
    std::string issuer;                       // "<SUPABASE_URL>/auth/v1"
    std::optional<std::string> hs256_secret;  // the legacy shared secret, when configured
    std::int64_t now = 0;                     // seconds since the epoch
};

// The "kid" of the JWKS key the token must be checked with, nullopt for a HS256 token (which
// needs no key from the JWKS), or the error a token is refused with on its form alone: not
// three parts of Base64url JSON, a "crit" header, an alg not accepted, no "kid".
tracker_core::Result<std::optional<std::string>, TokenError> key_needed(std::string_view token);

// Verifies signature and claims: the header's alg decides the check (ES256 or RS256 with the
// key named by "kid", whose type must fit; HS256 only with the configured secret, never with
// a public key), then "exp" in the future, "aud" "authenticated", "iss", "role"
// "authenticated" and "sub" a UUID.
tracker_core::Result<Claims, TokenError> verify_token(std::string_view token, const KeySet& keys,
                                                      const VerifyRules& rules);

}  // namespace portal
