/*
 * Keeps the auth service's keys and checks tokens against them. TokenVerifier::verify looks for
 * cached claims first, then asks which key the token needs, takes the key set from keys_for and
 * caches the claims of a token that passes. A key set is immutable once published: a refresh swaps
 * the shared pointer under the mutex, and readers go on with the set they hold.
 */
#include "jwks_cache.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <tracker_core/logging.hpp>

namespace portal {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// no-store or no-cache wins wherever it stands: "max-age=300, no-store" gives zero. Among several
// valid max-age values the last one counts.
std::optional<std::chrono::seconds> cache_max_age(std::string_view cache_control) {
    std::optional<std::chrono::seconds> max_age;
    while (!cache_control.empty()) {
        const auto comma = cache_control.find(',');
        const auto directive = lower(trimmed(cache_control.substr(0, comma)));
        // Without the npos case, comma + 1 would wrap to zero, nothing would be removed and the
        // loop would not end.
        cache_control.remove_prefix(comma == std::string_view::npos ? cache_control.size()
                                                                    : comma + 1);
        if (directive == "no-store" || directive == "no-cache")
            return std::chrono::seconds(0);
        constexpr std::string_view kMaxAge = "max-age=";
        if (directive.rfind(kMaxAge, 0) != 0)
            continue;
        std::string_view value = std::string_view(directive).substr(kMaxAge.size());
        // The size test keeps a lone quote from being taken as both the opening and the closing
        // one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        std::int64_t seconds = 0;
        // The number must fill the whole value, so "60s" is ignored. One too large for 64 bits
        // becomes the maximum, which lifetime_of later cuts down.
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        if (ec == std::errc() && end == value.data() + value.size() && seconds >= 0)
            max_age = std::chrono::seconds(seconds);
        else if (ec == std::errc::result_out_of_range)
            max_age = std::chrono::seconds::max();
    }
    return max_age;
}

JwksCache::JwksCache(Fetch fetch, JwksTimes times, Clock clock)
    : fetch_(std::move(fetch)), times_(times), clock_(std::move(clock)) {
    if (!clock_)
        clock_ = [] { return std::chrono::steady_clock::now(); };
}

// Reads last_fetch_, so the caller must hold mutex_.
bool JwksCache::may_fetch(std::chrono::steady_clock::time_point now) const {
    return !last_fetch_ || now - *last_fetch_ >= times_.min_refetch;
}

std::chrono::seconds JwksCache::lifetime_of(const JwksDocument& document) const {
    // The auth service may ask for a shorter life, never for one below the fetch rate limit,
    // and never for a longer one: a key it stops listing must stop being trusted soon.
    const auto wanted = document.max_age.value_or(times_.lifetime);
    // With the default times, a max-age of 0 gives 30 seconds and 3600 gives 600. The inner min
    // keeps the lower bound from passing the upper one, for which clamp is undefined.
    return std::clamp(wanted, std::min(times_.min_refetch, times_.lifetime), times_.lifetime);
}

// The set returned may be stale or lack `kid`, so callers must look the key up themselves. An
// empty kid never counts as known.
std::shared_ptr<const KeySet> JwksCache::keys_for(const std::string& kid) {
    const auto now = clock_();
    {
        std::lock_guard lock(mutex_);
        const bool known = !kid.empty() && keys_->count(kid) > 0;
        const bool fresh = loaded_ && now < stale_at_;
        if ((known && fresh) || fetching_ || !may_fetch(now))
            return keys_;
        // The clock is set before the fetch, so that a fetch that fails is limited too.
        last_fetch_ = now;
        fetching_ = true;
    }
    const auto document = fetch_();
    // No answer and an unreadable body both end as an error here, and either way the old keys
    // stay.
    auto parsed = document ? parse_jwks(document->body)
                           : tracker_core::Result<KeySet, std::string>(
                                 tracker_core::err(std::string("the auth service did not answer")));
    std::lock_guard lock(mutex_);
    fetching_ = false;
    if (!parsed) {
        tracker_core::logger("portal::jwks")
            ->warn("the signing keys could not be fetched: {}", parsed.error());
        return keys_;
    }
    keys_ = std::make_shared<const KeySet>(std::move(parsed).value());
    loaded_ = true;
    // The lifetime counts from before the fetch, so a slow answer does not stretch it.
    stale_at_ = now + lifetime_of(*document);
    return keys_;
}

bool JwksCache::loaded() const {
    std::lock_guard lock(mutex_);
    return loaded_;
}

TokenVerifier::TokenVerifier(JwksCache& keys, std::string issuer,
                             std::optional<std::string> hs256_secret, std::size_t cached_tokens)
    : keys_(keys),
      issuer_(std::move(issuer)),
      hs256_secret_(std::move(hs256_secret)),
      verified_(cached_tokens) {}

tracker_core::Result<Claims, TokenError> TokenVerifier::verify(std::string_view token) const {
    // Token times are wall-clock seconds, hence the system clock here and not the cache's steady
    // one.
    const VerifyRules rules{issuer_, hs256_secret_,
                            std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()};
    if (auto hit = verified_.find(token, rules.now)) {
        // A key the auth service no longer lists takes its tokens' cached claims with it.
        if (hit->kid.empty() || keys_.keys_for(hit->kid)->count(hit->kid) > 0)
            return std::move(hit->claims);
    }
    // A token refused on its form alone never makes the keys be fetched; a HS256 token needs
    // no keys; any other needs the key its kid names.
    const auto needed = key_needed(token);
    if (!needed)
        return tracker_core::err(needed.error());
    const std::string kid = needed->value_or(std::string());
    // The temporary shared pointer lives to the end of this statement, so a refresh on another
    // thread cannot free the keys during the check.
    auto claims = kid.empty() ? verify_token(token, {}, rules)
                              : verify_token(token, *keys_.keys_for(kid), rules);
    if (claims)
        verified_.put(token, *claims, kid, rules.now);
    return claims;
}

}  // namespace portal
