#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tracker_core/token_store.hpp"

namespace app_lib {

// Service name of the secret store item; the application's bundle identifier.
inline constexpr std::string_view KEYCHAIN_SERVICE = "com.quorvel.app";

// The signed-in user's token pair in the per-user secret store (the Secret Service on
// Linux): one item keyed by (service, account) whose secret is the pair's compact JSON.
// Failures are logged, never returned. Safe to call from any thread.
//
// The pair is kept in memory after the first successful read, so that the application's
// backend calls do not ask the secret store every time. Every save and clear is written
// through. The copy is dropped, and the store read again, after a failed write, a clear, and
// whenever the Secret Service reports a created, changed or deleted item (its signals are
// delivered by the main context of the thread that made the store: the Qt event loop).
class KeychainTokenStore final : public tracker_core::TokenStore {
  public:
    explicit KeychainTokenStore(std::string account);
    ~KeychainTokenStore() override;
    KeychainTokenStore(const KeychainTokenStore&) = delete;
    KeychainTokenStore& operator=(const KeychainTokenStore&) = delete;

    std::optional<tracker_core::TokenPair> load() override;
    void save(const tracker_core::TokenPair& pair) override;
    void clear() override;

    const std::string& account() const { return account_; }

  private:
    struct Watch;

    std::optional<tracker_core::TokenPair> read();

    std::string account_;
    std::mutex mutex_;
    std::optional<tracker_core::TokenPair> kept_;
    std::unique_ptr<Watch> watch_;
};

}  // namespace app_lib
