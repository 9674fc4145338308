#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "tracker_core/result.hpp"

namespace app_lib {

// The text a command answers when a shared value was left poisoned.
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// A value behind a mutex that remembers when an exception escaped while it was held
// ("poisoned"): later users are refused instead of seeing a half-updated value.
template <typename T>
class Guarded {
  public:
    class Lock {
      public:
        Lock(Lock&&) noexcept = default;
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
                owner_->poisoned_ = true;
            }
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

      private:
        friend class Guarded;
        explicit Lock(Guarded& owner)
            : owner_(&owner),
              lock_(owner.mutex_),
              exceptions_at_entry_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // The lock, or the poisoned-lock text when an earlier holder failed.
    tracker_core::Result<Lock, std::string> lock() {
        Lock held(*this);
        if (poisoned_)
            return tracker_core::err(std::string(kPoisonedLock));
        return held;
    }

    bool poisoned() {
        std::lock_guard guard(mutex_);
        return poisoned_;
    }

  private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

}  // namespace app_lib
