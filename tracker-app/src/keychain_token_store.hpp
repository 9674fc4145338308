#pragma once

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
class KeychainTokenStore final : public tracker_core::TokenStore {
  public:
    explicit KeychainTokenStore(std::string account) : account_(std::move(account)) {}

    std::optional<tracker_core::TokenPair> load() override;
    void save(const tracker_core::TokenPair& pair) override;
    void clear() override;

    const std::string& account() const { return account_; }

  private:
    std::string account_;
};

}  // namespace app_lib
