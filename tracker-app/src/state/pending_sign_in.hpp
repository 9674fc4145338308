#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace app_lib {

// The nonce of the browser sign-in under way, if any: set when it begins, taken once by the
// link that completes it, dropped when it is cancelled. A plain mutex, held only to copy.
class PendingSignIn {
  public:
    void begin(std::string nonce);
    void cancel();
    // Removes and returns the nonce; absent when none is pending.
    std::optional<std::string> take();

  private:
    std::mutex mutex_;
    std::optional<std::string> nonce_;
};

}  // namespace app_lib
