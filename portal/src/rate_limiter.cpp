/*
 * Refills buckets without a timer: allow credits the time since a bucket's last call, then takes a
 * token, all under one mutex.
 */
#include "rate_limiter.hpp"

#include <algorithm>

namespace portal {

RateLimiter::RateLimiter(int burst, std::chrono::milliseconds interval)
    : burst_(burst), interval_(interval) {}

// Needs allow's lock. A bucket untouched for burst x interval is full whatever it held, so
// dropping it changes no answer.
void RateLimiter::forget_full(Clock::time_point now) {
    const auto refill = interval_ * burst_;
    if (now - last_sweep_ < refill)
        return;
    last_sweep_ = now;
    std::erase_if(buckets_,
                  [&](const auto& entry) { return now - entry.second.updated >= refill; });
}

bool RateLimiter::allow(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    forget_full(now);
    auto [it, inserted] = buckets_.try_emplace(key, Bucket{static_cast<double>(burst_), now});
    Bucket& bucket = it->second;
    if (!inserted) {
        const double earned = std::chrono::duration<double>(now - bucket.updated) /
                              std::chrono::duration<double>(interval_);
        // Fractions count: half an interval earns 0.5 of a token.
        bucket.tokens = std::min(static_cast<double>(burst_), bucket.tokens + earned);
        bucket.updated = now;
    }
    if (bucket.tokens < 1.0)
        return false;
    bucket.tokens -= 1.0;
    return true;
}

}  // namespace portal
