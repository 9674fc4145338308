/*
 * Keeps verified claims in a hash map keyed by the raw 32-byte SHA-256 of the token, so the
 * token's text is not kept here. One mutex guards the map, and hashing happens before it is taken.
 */
#include "claims_cache.hpp"

#include <openssl/sha.h>

#include <array>
#include <iterator>

namespace portal {

namespace {

std::string digest(std::string_view token) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), out.data());
    return std::string(out.begin(), out.end());
}

}  // namespace

ClaimsCache::ClaimsCache(std::size_t capacity) : capacity_(capacity) {}

std::optional<ClaimsCache::Hit> ClaimsCache::find(std::string_view token, std::int64_t now) {
    const std::string key = digest(token);
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end())
        return std::nullopt;
    // A token counts as expired in the very second of its exp: with exp 1000 it is found at 999
    // and erased at 1000.
    if (found->second.claims.exp <= now) {
        entries_.erase(found);
        return std::nullopt;
    }
    return found->second;
}

void ClaimsCache::put(std::string_view token, const Claims& claims, std::string kid,
                      std::int64_t now) {
    // Without this, a capacity of 0 would still store one entry, because the insertion follows the
    // eviction.
    if (capacity_ == 0)
        return;
    std::string key = digest(token);
    std::lock_guard lock(mutex_);
    if (entries_.size() >= capacity_) {
        std::erase_if(entries_,
                      [now](const auto& entry) { return entry.second.claims.exp <= now; });
        if (entries_.size() >= capacity_)
            entries_.clear();
    }
    entries_.insert_or_assign(std::move(key), Hit{claims, std::move(kid)});
}

}  // namespace portal
