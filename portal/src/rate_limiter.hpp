#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace portal {

// A token bucket per key (a user id): `burst` calls at once, then one per `interval`. The
// table forgets keys whose bucket is full again, so it stays as small as the active users.
class RateLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    RateLimiter(int burst, std::chrono::milliseconds interval);

    // Takes one call from the key's bucket; false when it is empty.
    bool allow(const std::string& key, Clock::time_point now = Clock::now());

  private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point updated;
    };
    void forget_full(Clock::time_point now);

    int burst_;
    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
    Clock::time_point last_sweep_{};
};

}  // namespace portal
