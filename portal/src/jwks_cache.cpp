#include "jwks_cache.hpp"

#include <tracker_core/logging.hpp>

namespace portal {

JwksCache::JwksCache(Fetch fetch, std::chrono::seconds min_refetch, Clock clock)
    : fetch_(std::move(fetch)), min_refetch_(min_refetch), clock_(std::move(clock)) {
    if (!clock_)
        clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool JwksCache::may_fetch(std::chrono::steady_clock::time_point now) const {
    return !last_fetch_ || now - *last_fetch_ >= min_refetch_;
}

std::shared_ptr<const KeySet> JwksCache::keys_for(const std::string& kid) {
    const auto now = clock_();
    {
        std::lock_guard lock(mutex_);
        const bool known = !kid.empty() && keys_->count(kid) > 0;
        if (known || fetching_ || !may_fetch(now))
            return keys_;
        // The clock is set before the fetch, so that a fetch that fails is limited too.
        last_fetch_ = now;
        fetching_ = true;
    }
    const auto document = fetch_();
    auto parsed = document ? parse_jwks(*document)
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
    return keys_;
}

bool JwksCache::loaded() const {
    std::lock_guard lock(mutex_);
    return loaded_;
}

TokenVerifier::TokenVerifier(JwksCache& keys, std::string issuer,
                             std::optional<std::string> hs256_secret)
    : keys_(keys), issuer_(std::move(issuer)), hs256_secret_(std::move(hs256_secret)) {}

tracker_core::Result<Claims, TokenError> TokenVerifier::verify(std::string_view token) const {
    const VerifyRules rules{issuer_, hs256_secret_,
                            std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()};
    const std::string kid = token_kid(token);
    // A HS256 token needs no keys; any other alg needs the key its kid names.
    if (kid.empty() && hs256_secret_)
        return verify_token(token, {}, rules);
    return verify_token(token, *keys_.keys_for(kid), rules);
}

}  // namespace portal
