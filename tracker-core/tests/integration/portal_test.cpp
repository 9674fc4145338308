// The portal client and the device-session check against a real devserver on loopback.

#include "tracker_core/portal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devserver_process.hpp"
#include "fakes.hpp"
#include "tracker_core/supabase.hpp"
#include "tracker_core/token_refresh.hpp"

namespace tracker_core {
namespace {

using quorvel_devserver_test::DevserverProcess;
using testing::FakeTokenStore;

// GoogleTest builds a new fixture for each test, so every test has its own server object, client
// and lock, and the renewal counts below do not carry over from one test to the next.
class PortalTest : public ::testing::Test {
  protected:
    TokenPair sign_in() {
        auto pair = supabase_.verify_token_hash(server_.magic_link());
        // ASSERT_TRUE cannot be used here, because it returns without a value and this function
        // returns a pair.
        EXPECT_TRUE(pair.ok()) << pair.error().message();
        return *pair;
    }
    // Asks the server for its count, so the tests check what reached it and not what the client
    // believes it did.
    std::int64_t refreshes() { return server_.admin_get("/__admin/stats").at("refreshes"); }

    // Declared before the client, whose initialiser reads the server's address and key; members
    // are built in declaration order.
    DevserverProcess server_;
    SupabaseClient supabase_{server_.base_url(), server_.config().publishable_key};
    RefreshLock refresh_lock_;
};

TEST_F(PortalTest, ANewerSignInSupersedesTheEarlierSession) {
    const TokenPair first = sign_in();
    // Trailing slashes on the base URL are dropped before the path is added.
    for (const std::string& base : {server_.base_url(), server_.base_url() + "//"}) {
        // While this is the only sign-in, its token must be reported as current under both
        // spellings of the address.
        auto check = check_device_session(base, first.access_token);
        ASSERT_TRUE(check.ok()) << check.error().message();
        EXPECT_FALSE(check->superseded);
    }
    // Nothing is done to the first token itself; the second sign-in alone must change the answer
    // it gets.
    const TokenPair second = sign_in();
    auto old_device = check_device_session(server_.base_url(), first.access_token);
    ASSERT_TRUE(old_device.ok()) << old_device.error().message();
    EXPECT_TRUE(old_device->superseded);
    auto new_device = check_device_session(server_.base_url() + "/", second.access_token);
    ASSERT_TRUE(new_device.ok());
    EXPECT_FALSE(new_device->superseded);

    // The session released is the current one, and the call must succeed.
    EXPECT_TRUE(release_device_session(server_.base_url(), second.access_token).ok());
}

TEST_F(PortalTest, SessionAnswersAreReadStrictly) {
    const TokenPair pair = sign_in();
    // The status is 200 in these messages because the request itself went well and just the body
    // was not understood.
    const std::string unrecognised = "portal returned 200: unrecognised session status: ";
    struct Case {
        const char* body;
        std::optional<bool> superseded;  // absent: an error with this message
        std::string message;
    };
    // Extra fields do not matter, but the status must be one of two known strings. Another string
    // is quoted in the message with its quotes and backslashes escaped; a status of another type,
    // a missing one or a body that is no object reads as None. Empty and cut-off bodies have JSON
    // errors of their own.
    const std::vector<Case> cases = {
        {R"({"status":"current","device":"x","since":1})", false, ""},
        {R"({"status":"superseded"})", true, ""},
        {R"({"status":"expired"})", std::nullopt, unrecognised + R"(Some("expired"))"},
        {R"({"status":"say \"hi\" \\ bye"})", std::nullopt,
         unrecognised + R"(Some("say \"hi\" \\ bye"))"},
        {R"({"status":true})", std::nullopt, unrecognised + "None"},
        {R"({"state":"current"})", std::nullopt, unrecognised + "None"},
        {R"(["current"])", std::nullopt, unrecognised + "None"},
        {"", std::nullopt, "json error: the answer is empty"},
        {R"({"status":)", std::nullopt, "json error: the answer is not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        server_.add_fault(
            {{"path_prefix", "/api/tracker/session"}, {"status", 200}, {"body", c.body}});
        auto check = check_device_session(server_.base_url(), pair.access_token);
        // Tests whether the optional holds a value, not the value itself, so a row expecting
        // `false` still takes the success branch.
        if (c.superseded) {
            ASSERT_TRUE(check.ok()) << check.error().message();
            EXPECT_EQ(check->superseded, *c.superseded);
        } else {
            ASSERT_FALSE(check.ok());
            EXPECT_EQ(check.error().message(), c.message);
        }
    }
}

TEST_F(PortalTest, FailuresCarryStatusAndBody) {
    const TokenPair pair = sign_in();
    // The body is expected in the message exactly as sent, with no attempt to pick the error text
    // out of the JSON.
    const char* body = R"({"error":"nope"})";
    server_.add_fault({{"path_prefix", "/api/tracker/session"}, {"status", 403}, {"body", body}});
    auto check = check_device_session(server_.base_url(), pair.access_token);
    ASSERT_FALSE(check.ok());
    EXPECT_TRUE(check.error().is_status(403));
    EXPECT_EQ(check.error().message(), std::string("portal returned 403: ") + body);

    // A 2xx release without a body is still a Json error.
    server_.add_fault({{"path_prefix", "/api/tracker/session"},
                       {"method", "DELETE"},
                       {"status", 200},
                       {"body", ""}});
    // The fault is limited to DELETE, the method this call uses, unlike the session check above.
    auto release = release_device_session(server_.base_url(), pair.access_token);
    ASSERT_FALSE(release.ok());
    EXPECT_EQ(release.error().kind, PortalError::Kind::Json);

    // A portal that is not there: a transport failure.
    auto nowhere = check_device_session("http://127.0.0.1:1", pair.access_token);
    ASSERT_FALSE(nowhere.ok());
    // The user gets a fixed sentence, without the address or the socket's own error.
    EXPECT_EQ(nowhere.error().message(),
              "could not reach the server \u2014 check your internet connection");
}

TEST_F(PortalTest, A401IsCuredByOneRenewal) {
    const TokenPair pair = sign_in();
    // The store starts with the very pair the caller holds. Its refresh token therefore equals the
    // stale one, so refresh_and_save cannot hand back a newer stored pair and has to renew.
    FakeTokenStore store(pair);
    server_.expire_access_tokens();

    auto check = check_device_session_with_refresh(server_.base_url(), pair, supabase_, store,
                                                   refresh_lock_);
    ASSERT_TRUE(check.ok()) << check.error().message();
    EXPECT_FALSE(check->superseded);
    // The renewal count and the save count are checked apart: one request reached the server, and
    // its result was stored once.
    EXPECT_EQ(refreshes(), 1);
    ASSERT_TRUE(store.stored().has_value());
    // A changed refresh token proves that the stored pair is the renewed one and not the pair the
    // test put there.
    EXPECT_NE(store.stored()->refresh_token, pair.refresh_token);
    EXPECT_EQ(store.save_count(), 1u);
}

TEST_F(PortalTest, RenewalFailuresAndASecond401AreReported) {
    const TokenPair pair = sign_in();
    FakeTokenStore store(pair);

    // Two 401s in a row: one renewal, then the portal's second 401 is returned.
    server_.add_fault({{"path_prefix", "/api/tracker/session"}, {"status", 401}, {"times", 2}});
    auto twice = check_device_session_with_refresh(server_.base_url(), pair, supabase_, store,
                                                   refresh_lock_);
    ASSERT_FALSE(twice.ok());
    // The kind tells which step failed: here the renewal worked and the portal still refused, so
    // it is a portal error.
    EXPECT_EQ(twice.error().kind, SessionCheckError::Kind::Portal);
    EXPECT_TRUE(twice.error().portal.is_status(401));
    // Still one, so the second 401 did not start another renewal.
    EXPECT_EQ(refreshes(), 1);

    // A refused renewal: the renewal's error, the store left as it was.
    const TokenPair current = *store.stored();
    // Two faults work together: the first refuses the session check and so triggers the renewal,
    // the second refuses the renewal.
    server_.add_fault({{"path_prefix", "/api/tracker/session"}, {"status", 401}});
    server_.add_fault({{"path_prefix", "/auth/v1/token"}, {"status", 400}, {"body", "bad"}});
    // Uses `current` because the step above already replaced the stored pair. With the old `pair`,
    // refresh_and_save would find a different refresh token in the store and return that pair
    // without asking the server, so the refusal would never be met.
    auto refused = check_device_session_with_refresh(server_.base_url(), current, supabase_, store,
                                                     refresh_lock_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, SessionCheckError::Kind::Refresh);
    EXPECT_EQ(refused.error().message(),
              "could not refresh the access token: supabase returned 400: bad");
    // Compares the whole pair, so a failed renewal may neither clear the store nor change a part
    // of it.
    EXPECT_EQ(store.stored(), current);

    // Any other failure is returned without a renewal.
    server_.add_fault({{"path_prefix", "/api/tracker/session"}, {"status", 403}, {"body", "x"}});
    auto forbidden = check_device_session_with_refresh(server_.base_url(), current, supabase_,
                                                       store, refresh_lock_);
    ASSERT_FALSE(forbidden.ok());
    EXPECT_EQ(forbidden.error().message(), "portal returned 403: x");
    // The count has not moved since the first step, so neither the refused renewal nor the 403
    // added to it.
    EXPECT_EQ(refreshes(), 1);
}

}  // namespace
}  // namespace tracker_core
