#include "backend/consent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captured_log.hpp"
#include "signed_in_state.hpp"

namespace app_lib {
namespace {

using nlohmann::json;
using ::testing::Contains;
using testing::SignedInState;
using ::testing::StartsWith;

constexpr const char* kWarning =
    "warning capture attestation check could not reach the network, treating as not needed: ";

class ConsentTest : public ::testing::Test {
  protected:
    SignedInState env;
};

TEST_F(ConsentTest, NeededUntilRecordedThenNotNeeded) {
    const auto before = capture_attestation_needed(env.state);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(*before, true);

    const auto recorded = record_capture_attestation(env.state);
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ(*recorded, nullptr);
    const auto rows = env.rest_get("/rest/v1/policy_consents?select=document");
    EXPECT_EQ(rows, json::parse(R"([{"document":"capture"}])"));

    EXPECT_EQ(*capture_attestation_needed(env.state), false);
}

TEST_F(ConsentTest, TheCheckFailsOpenAndLogsWhy) {
    app_test::CapturedLog log("app_lib::commands");

    env.store->clear();
    EXPECT_EQ(*capture_attestation_needed(env.state), false);

    env.store->save(testing::pair_from(env.server.sign_in()));
    env.server.stop();
    EXPECT_EQ(*capture_attestation_needed(env.state), false);

    const auto lines = log.lines();
    EXPECT_THAT(lines, Contains(StartsWith(std::string(kWarning) + "could not reach the server")));
    EXPECT_THAT(lines, Contains(StartsWith(std::string(kWarning) + "not signed in")));
}

TEST_F(ConsentTest, AFailedRecordReturnsTheErrorText) {
    env.server.add_fault(
        {{"path_prefix", "/api/portal/consent"}, {"status", 500}, {"body", "try later"}});
    EXPECT_EQ(record_capture_attestation(env.state).error(), "portal returned 500: try later");
    EXPECT_EQ(*capture_attestation_needed(env.state), true);

    env.server.expire_access_tokens();  // an expired token is renewed once
    EXPECT_TRUE(record_capture_attestation(env.state));
    EXPECT_EQ(env.refreshes(), 1);

    env.store->clear();
    EXPECT_EQ(record_capture_attestation(env.state).error(), "not signed in");
}

}  // namespace
}  // namespace app_lib
