#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "token_verifier.hpp"

namespace portal {

// The auth service's signing keys, fetched on first use and again when a token names a kid
// that is not known, at most once per `min_refetch` however many such tokens arrive (so a
// flood of forged kids cannot turn into a flood of fetches). A fetch that fails keeps the
// keys known so far. One thread fetches at a time, outside the lock, so token checks with
// known keys never wait for the auth service.
class JwksCache {
  public:
    // Returns the JWKS document, or nullopt when it could not be fetched.
    using Fetch = std::function<std::optional<std::string>()>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    JwksCache(Fetch fetch, std::chrono::seconds min_refetch, Clock clock = {});

    // The keys, fetching when none were fetched yet or when `kid` is unknown and the last
    // fetch is older than `min_refetch`.
    std::shared_ptr<const KeySet> keys_for(const std::string& kid);

    // Whether any fetch has succeeded.
    bool loaded() const;

  private:
    bool may_fetch(std::chrono::steady_clock::time_point now) const;

    Fetch fetch_;
    std::chrono::seconds min_refetch_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::shared_ptr<const KeySet> keys_ = std::make_shared<const KeySet>();
    bool loaded_ = false;
    bool fetching_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_fetch_;
};

// Verifies a bearer token against the cached keys and the rules of the configuration.
class TokenVerifier {
  public:
    TokenVerifier(JwksCache& keys, std::string issuer, std::optional<std::string> hs256_secret);

    tracker_core::Result<Claims, TokenError> verify(std::string_view token) const;

  private:
    JwksCache& keys_;
    std::string issuer_;
    std::optional<std::string> hs256_secret_;
};

}  // namespace portal
