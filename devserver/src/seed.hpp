#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage.hpp"
#include "store.hpp"

namespace devserver {

inline constexpr std::string_view kDemoEmail = "demo@quorvel.test";
// The demo contracts have fixed ids so that tests and scripts can name them.
inline constexpr std::string_view kDemoLimitedContract = "11111111-1111-4111-8111-111111111111";
inline constexpr std::string_view kDemoAiContract = "22222222-2222-4222-8222-222222222222";
inline constexpr std::string_view kDemoPlainContract = "33333333-3333-4333-8333-333333333333";
inline constexpr std::string_view kDemoInactiveContract = "44444444-4444-4444-8444-444444444444";

// Creates the demo user, its four contracts and (once) a few past blocks with their
// screenshots. Running it again changes nothing but the password: when one is given, the
// demo user signs in with it from now on.
void seed_demo(const Db& db, const ObjectStore& objects,
               const std::optional<std::string>& password = std::nullopt);

}  // namespace devserver
