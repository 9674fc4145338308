#include "tracker_core/token_refresh.hpp"

namespace tracker_core {

SupabaseResult<TokenPair> refresh_and_save(RefreshLock& lock, TokenStore& store,
                                           std::string_view stale_refresh_token,
                                           const RenewOperation& renew) {
    std::lock_guard guard(lock);
    auto stored = store.load();
    if (stored && stored->refresh_token != stale_refresh_token) {
        return *std::move(stored);
    }
    auto fresh = renew(stale_refresh_token);
    if (!fresh)
        return fresh;
    // Nothing stored means the user signed out (or was evicted) while this renewal waited:
    // the new pair is used for the request in hand but never signs the user in again.
    if (stored)
        store.save(*fresh);
    return fresh;
}

SupabaseResult<TokenPair> refresh_and_save(RefreshLock& lock, TokenStore& store,
                                           std::string_view stale_refresh_token,
                                           const SupabaseClient& client) {
    return refresh_and_save(lock, store, stale_refresh_token,
                            [&client](std::string_view token) { return client.refresh(token); });
}

}  // namespace tracker_core
