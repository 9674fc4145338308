#pragma once

#include <atomic>
#include <optional>

namespace app_lib {

// Whether the backend answered the last real request made to it: the sync loop's check-in
// and uploads, and the status call's own totals. Unknown until the first such request ends.
// A request that got any answer counts as reached; only one that got none (no connection, a
// timeout) makes it unreachable. Safe to use from any thread.
class BackendContact {
  public:
    void record(bool answered) { last_.store(answered ? kReached : kUnreachable); }

    // True when the last request was answered, false when it was not, nullopt before any.
    std::optional<bool> reached() const {
        const int last = last_.load();
        if (last == kUnknown)
            return std::nullopt;
        return last == kReached;
    }

  private:
    static constexpr int kUnknown = 0;
    static constexpr int kReached = 1;
    static constexpr int kUnreachable = 2;
    std::atomic<int> last_{kUnknown};
};

}  // namespace app_lib
