#include "account/token_refresh.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "signed_in_state.hpp"
#include "tracker_core/portal.hpp"

namespace app_lib::token_refresh {
namespace {

using testing::SignedInState;

constexpr const char* kContractsGet = "GET /rest/v1/contracts";
constexpr const char* kTokenPost = "POST /auth/v1/token";

class TokenRefreshTest : public ::testing::Test {
  protected:
    SignedInState env;
    tracker_core::SupabaseClient client{env.server.base_url(), env.server.config().publishable_key};
    std::mutex lock;
    Backend backend{client, *env.store, lock};

    tracker_core::Result<nlohmann::json, std::string> select_contracts() {
        return select_rows_with_refresh(backend, "contracts", "select=id");
    }
};

TEST_F(TokenRefreshTest, ExpiredTokenIsRenewedOnceAndTheRequestRepeated) {
    const auto before = env.store->stored();
    env.server.expire_access_tokens();

    const auto rows = select_contracts();

    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->size(), 4u);
    EXPECT_EQ(env.refreshes(), 1);
    EXPECT_EQ(env.server.request_count(kContractsGet), 2);
    ASSERT_TRUE(env.store->stored());
    EXPECT_NE(env.store->stored()->refresh_token, before->refresh_token);
}

TEST_F(TokenRefreshTest, ASecondUnauthorisedAnswerIsNotRenewedAgain) {
    env.server.add_fault({{"path_prefix", "/rest/v1/contracts"},
                          {"method", "GET"},
                          {"status", 401},
                          {"body", "still expired"},
                          {"times", 2}});

    const auto rows = select_contracts();

    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), "supabase returned 401: still expired");
    EXPECT_EQ(env.refreshes(), 1);
    EXPECT_EQ(env.server.request_count(kContractsGet), 2);
}

TEST_F(TokenRefreshTest, ForbiddenIsReturnedAtOnceWithoutRenewal) {
    env.server.add_fault({{"path_prefix", "/rest/v1/contracts"},
                          {"method", "GET"},
                          {"status", 403},
                          {"body", "nope"}});

    const auto rows = select_contracts();

    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), "supabase returned 403: nope");
    EXPECT_EQ(env.server.request_count(kTokenPost), 0);
    EXPECT_EQ(env.server.request_count(kContractsGet), 1);
}

TEST_F(TokenRefreshTest, RejectedRenewalReturnsItsTextAndLeavesTheStoreAlone) {
    const auto before = env.store->stored();
    env.server.expire_access_tokens();
    env.server.add_fault({{"path_prefix", "/auth/v1/token"}, {"status", 400}, {"body", "used"}});

    const auto rows = select_contracts();

    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), "supabase returned 400: used");
    EXPECT_EQ(env.store->stored(), before);
    EXPECT_EQ(env.server.request_count(kContractsGet), 1);
}

TEST_F(TokenRefreshTest, NothingStoredMeansNotSignedInWithoutAnyRequest) {
    env.store->clear();

    EXPECT_EQ(select_contracts().error(), "not signed in");
    EXPECT_EQ(patch_row_with_refresh(backend, "time_blocks", "id=eq.x", {{"memo", "m"}}).error(),
              "not signed in");
    EXPECT_EQ(delete_object_with_refresh(backend, "tracker-screenshots", "a/b.webp").error(),
              "not signed in");
    EXPECT_EQ(post_portal_json_with_refresh(backend, env.server.base_url() + "/api/portal/consent",
                                            {{"documents", {"capture"}}})
                  .error(),
              "not signed in");
    EXPECT_EQ(env.server.request_count(kContractsGet), 0);
}

TEST_F(TokenRefreshTest, TwoSimultaneousUnauthorisedCallsShareOneRenewal) {
    env.server.expire_access_tokens();
    // Holds the renewal long enough for the other caller's first attempt to fail too.
    env.server.add_fault({{"path_prefix", "/auth/v1/token"}, {"delay_ms", 500}});

    tracker_core::Result<nlohmann::json, std::string> first = nlohmann::json();
    tracker_core::Result<nlohmann::json, std::string> second = nlohmann::json();
    {
        std::jthread a([&] { first = select_contracts(); });
        std::jthread b([&] { second = select_contracts(); });
    }

    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(env.refreshes(), 1);
    EXPECT_EQ(env.server.request_count(kTokenPost), 1);
    EXPECT_EQ(env.server.request_count(kContractsGet), 4);
}

TEST_F(TokenRefreshTest, PortalAndStorageCallsRenewOnUnauthorisedToo) {
    env.server.expire_access_tokens();
    const auto answer = post_portal_json_with_refresh(
        backend, env.server.base_url() + "/api/portal/consent", {{"documents", {"capture"}}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["recorded"], nlohmann::json::array({"capture"}));

    env.server.expire_access_tokens();
    const auto deleted = delete_object_with_refresh(
        backend, "tracker-screenshots",
        std::string(testing::devserver::kDemoPlainContract) + "/2026-01-01/missing.webp");
    EXPECT_TRUE(deleted) << deleted.error();

    env.server.expire_access_tokens();
    const auto patched =
        patch_row_with_refresh(backend, "time_blocks", "id=eq.00000000-0000-4000-8000-000000000000",
                               {{"memo", "renamed"}});
    EXPECT_TRUE(patched) << patched.error();
    EXPECT_EQ(env.refreshes(), 3);
}

TEST_F(TokenRefreshTest, PortalErrorsCarryThePortalText) {
    env.server.add_fault({{"path_prefix", "/api/portal/consent"}, {"status", 500}, {"body", "x"}});
    const auto answer = post_portal_json_with_refresh(
        backend, env.server.base_url() + "/api/portal/consent", {{"documents", {"capture"}}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "portal returned 500: x");
    EXPECT_EQ(env.refreshes(), 0);
}

}  // namespace
}  // namespace app_lib::token_refresh
