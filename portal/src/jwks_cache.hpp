#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "claims_cache.hpp"
#include "token_verifier.hpp"

namespace portal {

// A JWKS document as the auth service answered it.
struct JwksDocument {
    std::string body;
    std::optional<std::chrono::seconds> max_age;  // from Cache-Control, when it was sent
};

// How long fetched keys are trusted and how often they may be fetched.
struct JwksTimes {
    std::chrono::seconds min_refetch{30};  // between two fetches, whatever asks for them
    std::chrono::seconds lifetime{600};    // fetched keys are fetched again after this
};

// The lifetime Cache-Control gives: max-age in seconds, zero for no-store or no-cache, and
// nullopt when it names neither (or max-age is not a number).
std::optional<std::chrono::seconds> cache_max_age(std::string_view cache_control);

// The auth service's signing keys, fetched on first use, again once they are older than
// their lifetime (the document's max-age, at most `lifetime` and at least `min_refetch`), and
// again when a token names a kid that is not known. Whatever asks, there is at most one fetch
// per `min_refetch` (so a flood of forged kids cannot turn into a flood of fetches). A fetch
// replaces the keys, so a key the auth service no longer lists is no longer trusted; a fetch
// that fails keeps the keys known so far. One thread fetches at a time, outside the lock, so
// token checks with known keys never wait for the auth service.
class JwksCache {
  public:
    // Returns the JWKS document, or nullopt when it could not be fetched.
    using Fetch = std::function<std::optional<JwksDocument>()>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    JwksCache(Fetch fetch, JwksTimes times, Clock clock = {});

    // The keys, fetching when none were fetched yet, when they have outlived their lifetime
    // or when `kid` is unknown, and the last fetch is older than `min_refetch`.
    std::shared_ptr<const KeySet> keys_for(const std::string& kid);

    // Whether any fetch has succeeded.
    bool loaded() const;

  private:
    bool may_fetch(std::chrono::steady_clock::time_point now) const;
    std::chrono::seconds lifetime_of(const JwksDocument& document) const;

    Fetch fetch_;
    JwksTimes times_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::shared_ptr<const KeySet> keys_ = std::make_shared<const KeySet>();
    bool loaded_ = false;
    bool fetching_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_fetch_;
    std::chrono::steady_clock::time_point stale_at_{};
};

// Verifies a bearer token against the cached keys and the rules of the configuration. The
// claims of up to `cached_tokens` verified tokens are kept until they expire and are taken
// again without a signature check while the key that signed them is still listed.
class TokenVerifier {
  public:
    TokenVerifier(JwksCache& keys, std::string issuer, std::optional<std::string> hs256_secret,
                  std::size_t cached_tokens = 0);

    tracker_core::Result<Claims, TokenError> verify(std::string_view token) const;

  private:
    JwksCache& keys_;
    std::string issuer_;
    std::optional<std::string> hs256_secret_;
    // Locks itself; a verification is a const operation to its callers.
    mutable ClaimsCache verified_;
};

}  // namespace portal
