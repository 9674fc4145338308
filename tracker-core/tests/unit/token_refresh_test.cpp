#include "tracker_core/token_refresh.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"

namespace tracker_core {
namespace {

TokenPair pair(std::string access, std::string refresh) {
    return TokenPair{std::move(access), std::move(refresh), Instant{Seconds{1'800'000'000}}};
}

struct RefreshCase {
    const char* name;
    std::optional<TokenPair> stored;
    bool renew_fails;
    int expected_renewals;
    std::optional<std::string> expected_access;  // of the answer; absent: an error
    std::optional<std::string> expected_stored;  // refresh token held afterwards
};

class RefreshAndSave : public ::testing::TestWithParam<RefreshCase> {};

TEST_P(RefreshAndSave, RenewsOnceAndSavesOnlyWhileSignedIn) {
    const auto& c = GetParam();
    testing::FakeTokenStore store;
    if (c.stored)
        store.save(*c.stored);
    RefreshLock lock;
    int renewals = 0;
    auto result = refresh_and_save(lock, store, "stale", [&](std::string_view token) {
        ++renewals;
        EXPECT_EQ(token, "stale");
        return c.renew_fails
                   ? SupabaseResult<TokenPair>(err(SupabaseError::status_error(400, "no")))
                   : SupabaseResult<TokenPair>(pair("new-access", "new-refresh"));
    });
    EXPECT_EQ(renewals, c.expected_renewals);
    if (c.expected_access) {
        ASSERT_TRUE(result);
        EXPECT_EQ(result->access_token, *c.expected_access);
    } else {
        EXPECT_FALSE(result);
    }
    const auto held = store.stored();
    EXPECT_EQ(held ? std::optional(held->refresh_token) : std::nullopt, c.expected_stored);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshAndSave,
    ::testing::Values(RefreshCase{"StoredStaleIsRenewedAndSaved", pair("old", "stale"), false, 1,
                                  "new-access", "new-refresh"},
                      RefreshCase{"AlreadyRenewedByAnotherTask", pair("other-access", "other"),
                                  false, 0, "other-access", "other"},
                      RefreshCase{"SignedOutMeanwhileIsRenewedButNotSaved", std::nullopt, false, 1,
                                  "new-access", std::nullopt},
                      RefreshCase{"RefusedRenewalLeavesTheStore", pair("old", "stale"), true, 1,
                                  std::nullopt, "stale"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tracker_core
