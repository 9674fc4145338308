#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "token_verifier.hpp"

namespace portal {

// The claims of tokens already verified, by the SHA-256 of the token, until the token's own
// "exp": the application sends the same token with every call for up to an hour, and its
// signature need not be checked again each time. At most `capacity` tokens are kept; when it
// is full, the expired ones go, and when none has expired, all go.
class ClaimsCache {
  public:
    struct Hit {
        Claims claims;
        std::string kid;  // the JWKS key that signed it; empty for a HS256 token
    };

    explicit ClaimsCache(std::size_t capacity);

    // The token's verified claims while it has not expired at `now` (seconds since the epoch).
    std::optional<Hit> find(std::string_view token, std::int64_t now);
    void put(std::string_view token, const Claims& claims, std::string kid, std::int64_t now);

  private:
    std::size_t capacity_;
    std::mutex mutex_;
    std::unordered_map<std::string, Hit> entries_;
};

}  // namespace portal
