// Browser sign-in: callback parsing, and the whole round trip against a real devserver.

#include "sync/auth_link.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <stdexcept>

#include "devserver_process.hpp"
// The shared fake counts with an int; keep its sign warning out of this build.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
#include "fake_app_handle.hpp"
#pragma GCC diagnostic pop
#include "fakes.hpp"
#include "tracker_core/portal.hpp"
#include "tracker_core/supabase.hpp"

namespace app_lib::auth_link {
namespace {

using quorvel_devserver_test::DevserverProcess;
using tracker_core::testing::FakeTokenStore;

// Tests the browser sign-in from the callback link up to the stored session. The first two tests
// are pure: one runs parse_callback over a table, the other samples generate_nonce. The rest share
// a fixture that joins a devserver, a state on a temporary folder, a fake token store and a
// recording application handle. Their usual path is begin(), which leaves a nonce pending in the
// state, then callback(), which builds the link the browser would open, then
// complete_browser_auth. Results are read from three sides: the returned value, the auth-completed
// event, and the store or the server's counters.
const std::string kPrefix(kCallbackPrefix);

TEST(ParseCallback, ReadsTheTwoValuesAndChecksTheState) {
    struct Case {
        std::string url;
        std::optional<std::string> expected;
        std::optional<CallbackError> error;  // absent: accepted
        // Rows that expect an error leave this at its default, and the loop does not compare it
        // for them.
        Callback callback{};
    };
    // The accepted rows fix the decoding rules: unknown keys and a bare "junk" are skipped, %41bc
    // becomes Abc, a plus sign stays a plus, and the last of two state values wins. The refused
    // rows also fix the order of checks: "token_hash=" lacks both values yet reports
    // MissingTokenHash, so the hash is judged before the state. With no expected state at all, a
    // well-formed link is still a StateMismatch.
    const std::vector<Case> cases = {
        {kPrefix + "state=abc&token_hash=h1", "abc", {}, {"h1", "abc"}},
        {kPrefix + "x=1&token_hash=h1&junk&state=abc&y=", "abc", {}, {"h1", "abc"}},
        {kPrefix + "state=%41bc&token_hash=h%2F1", "Abc", {}, {"h/1", "Abc"}},
        {kPrefix + "state=a+b&token_hash=h", "a+b", {}, {"h", "a+b"}},
        {kPrefix + "state=old&token_hash=h&state=new", "new", {}, {"h", "new"}},
        {kPrefix + "state=%FF&token_hash=h", "%FF", {}, {"h", "%FF"}},  // not UTF-8: raw
        {kPrefix + "state=abc&token_hash=h", "ABC", CallbackError::StateMismatch},
        {kPrefix + "state=abc&token_hash=h", std::nullopt, CallbackError::StateMismatch},
        {kPrefix + "token_hash=", "abc", CallbackError::MissingTokenHash},
        {kPrefix + "state=abc", "abc", CallbackError::MissingTokenHash},
        {kPrefix + "token_hash=h&state=", "abc", CallbackError::MissingState},
        {"com.quorvel.app://auth/callback", "abc", CallbackError::NotAnAuthCallback},
        {"com.quorvel.app://other?state=abc&token_hash=h", "abc", CallbackError::NotAnAuthCallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto parsed = parse_callback(c.url, c.expected);
        if (c.error) {
            // Must be an ASSERT, because error() may only be read when there is no value.
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), *c.error);
        } else {
            ASSERT_TRUE(parsed) << to_text(parsed.error());
            EXPECT_EQ(*parsed, c.callback);
        }
    }
}

TEST(GenerateNonce, DrawsThirtyTwoUrlSafeCharacters) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string nonce = generate_nonce();
        ASSERT_EQ(nonce.size(), 32u);
        // These 64 characters need no percent-escaping in a query, so a nonce can go into the link
        // and come back unchanged.
        EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789-_"),
                  std::string::npos);
        seen.insert(nonce);
    }
    // A repeat among 50 random draws of this length is practically impossible, so a smaller set
    // means the generator is not random.
    EXPECT_EQ(seen.size(), 50u);
}

class BrowserSignInTest : public ::testing::Test {
  protected:
    BrowserSignInTest() {
        // The trailing slash is deliberate: authorize_url() expects a single slash before
        // "portal", so the code under test has to join the two without doubling it.
        setenv("PORTAL_URL", (server_.base_url() + "/").c_str(), 1);
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorvel-auth-XXXXXX").string();
        // mkdtemp replaces the X characters in place, which is why the pattern is a mutable string
        // and is read back afterwards as the folder's name.
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        auto made = make_state(StateInputs{
            {server_.base_url(), server_.config().publishable_key}, dir_, store_, nullptr});
        if (!made)
            throw std::runtime_error(made.error());
        state_ = *made;
    }
    ~BrowserSignInTest() override {
        // The members, state_ among them, are still alive here and are destroyed after this body.
        // The error code keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Starts a sign-in and answers its nonce.
    std::string begin() {
        auto url = begin_browser_auth(state_);
        if (!url)
            throw std::runtime_error(url.error());
        // Whatever follows the authorize address is the nonce. The prefix is cut by length and not
        // compared here; the test of the pending nonce checks it.
        return url->get<std::string>().substr(authorize_url().size());
    }
    std::string authorize_url() const { return server_.base_url() + "/portal/authorize?state="; }
    // Neither value is escaped, so a test can pass a state that already holds percent escapes.
    std::string callback(const std::string& state, const std::string& hash) const {
        return kPrefix + "state=" + state + "&token_hash=" + hash;
    }
    nlohmann::json last_auth_event() const {
        // Needs at least one recorded auth-completed event, since back() on an empty list is
        // undefined.
        return app_.events_named("auth-completed").back().payload;
    }
    std::int64_t requests(const char* endpoint) const { return server_.request_count(endpoint); }

    // Declared first, so the server is up before the constructor body asks for its address and
    // outlives state_.
    DevserverProcess server_;
    // The same object is handed to the state, so the tests see directly what a sign-in saved or a
    // sign-out cleared.
    std::shared_ptr<FakeTokenStore> store_ = std::make_shared<FakeTokenStore>();
    std::filesystem::path dir_;
    SharedState state_;
    testing::FakeAppHandle app_;
};

// A key store whose library reports failures by throwing.
class ThrowingTokenStore final : public tracker_core::TokenStore {
  public:
    std::optional<tracker_core::TokenPair> load() override { return std::nullopt; }
    // Only saving fails, so the sign-in gets through the callback checks and breaks at the point
    // where it stores the pair.
    void save(const tracker_core::TokenPair&) override {
        throw std::runtime_error("keyring went away");
    }
    void clear() override {}
};

TEST_F(BrowserSignInTest, ASignInThatThrowsStillEndsWithAFailedAuthCompleted) {
    (*state_->lock())->token_store = std::make_shared<ThrowingTokenStore>();
    const auto done = complete_browser_auth(state_, app_, callback(begin(), server_.magic_link()));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "sign-in failed: keyring went away");
    // Exactly one event: the path through the exception must neither drop the report nor send it
    // twice.
    ASSERT_EQ(app_.events_named("auth-completed").size(), 1u);
    EXPECT_EQ(last_auth_event(),
              nlohmann::json({{"ok", false}, {"error", "sign-in failed: keyring went away"}}));
}

TEST_F(BrowserSignInTest, ThePendingNonceSignsInOnceAndRegistersTheDevice) {
    std::vector<std::string> opened;
    // Stands in for opening the browser: it records the address and reports success.
    auto url = begin_browser_auth(state_, [&](std::string_view u) {
        opened.emplace_back(u);
        return tracker_core::Status<std::string>(tracker_core::ok_unit);
    });
    ASSERT_TRUE(url) << url.error();
    const std::string text = url->get<std::string>();
    ASSERT_TRUE(text.starts_with(authorize_url())) << text;
    EXPECT_EQ(opened, std::vector<std::string>{text});
    const std::string nonce = text.substr(authorize_url().size());
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_EQ(check_session(state_)->dump(), "null");

    const std::string link = callback(nonce, server_.magic_link());
    ASSERT_TRUE(complete_browser_auth(state_, app_, link));
    EXPECT_EQ(last_auth_event(), nlohmann::json({{"ok", true}, {"error", nullptr}}));
    ASSERT_TRUE(store_->stored().has_value());
    EXPECT_EQ(*check_session(state_), "session");
    EXPECT_EQ(requests("POST /api/tracker/session"), 1);
    const auto check =
        tracker_core::check_device_session(server_.base_url(), store_->stored()->access_token);
    ASSERT_TRUE(check);
    EXPECT_FALSE(check->superseded);

    // Replays the identical link. The first completion used up the nonce, so nothing is pending to
    // match.
    const auto again = complete_browser_auth(state_, app_, link);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "StateMismatch");
    EXPECT_EQ(last_auth_event(), nlohmann::json({{"ok", false}, {"error", "StateMismatch"}}));
    // Still one verification, so the replay was refused before its token hash reached the server.
    EXPECT_EQ(server_.admin_get("/__admin/stats").at("verifications"), 1);
}

TEST_F(BrowserSignInTest, RefusedCallbacksConsumeThePendingSignIn) {
    struct Case {
        const char* name;
        // Builds the bad link from the row's fresh nonce and hash, so each row spoils one part and
        // keeps the others valid.
        std::function<std::string(const std::string& nonce, const std::string& hash)> url;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"empty token hash", [](auto& n, auto&) { return kPrefix + "token_hash=&state=" + n; },
         "MissingTokenHash"},
        {"wrong prefix",
         [](auto& n, auto& h) {
             return "com.quorvel.app://auth/other?state=" + n + "&token_hash=" + h;
         },
         "NotAnAuthCallback"},
        {"another nonce", [this](auto&, auto& h) { return callback(generate_nonce(), h); },
         "StateMismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string nonce = begin();
        const std::string hash = server_.magic_link();
        const auto refused = complete_browser_auth(state_, app_, c.url(nonce, hash));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(last_auth_event(), nlohmann::json({{"ok", false}, {"error", c.error}}));
        // The nonce is gone: even the right callback is refused now.
        const auto late = complete_browser_auth(state_, app_, callback(nonce, hash));
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error(), "StateMismatch");
    }
    EXPECT_FALSE(store_->stored().has_value());
    // Three rows with two callbacks each make six refusals, and none of them spent a magic link on
    // the server.
    EXPECT_EQ(server_.admin_get("/__admin/stats").at("verifications"), 0);
}

TEST_F(BrowserSignInTest, PercentEscapesInTheStateAndCancelling) {
    std::string nonce = begin();
    char escaped[4];
    // Writes the first character as an escape, for example A as %41. Four bytes hold the percent
    // sign, two hex digits and the NUL; the unsigned cast keeps the value within two digits.
    std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(nonce[0]));
    ASSERT_TRUE(complete_browser_auth(state_, app_,
                                      callback(escaped + nonce.substr(1), server_.magic_link())));
    EXPECT_TRUE(store_->stored().has_value());

    nonce = begin();
    // Cancelling drops the pending nonce, so a link that would have been accepted a moment earlier
    // now fails as a mismatch.
    ASSERT_TRUE(cancel_browser_auth(state_));
    const auto cancelled =
        complete_browser_auth(state_, app_, callback(nonce, server_.magic_link()));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "StateMismatch");
}

TEST_F(BrowserSignInTest, SignOutReleasesTheSessionAndDeletesTheItem) {
    ASSERT_TRUE(complete_browser_auth(state_, app_, callback(begin(), server_.magic_link())));
    // Copied before signing out, because sign_out empties the store and the old tokens are tried
    // again below.
    const tracker_core::TokenPair copied = *store_->stored();

    auto out = sign_out(state_);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->is_null());
    EXPECT_FALSE(store_->stored().has_value());
    EXPECT_EQ(requests("DELETE /api/tracker/session"), 1);
    // The release ended the auth session too: a copy of the pair is worth nothing now.
    const auto check = tracker_core::check_device_session(server_.base_url(), copied.access_token);
    ASSERT_FALSE(check);
    EXPECT_TRUE(check.error().is_status(401)) << check.error().message();
    tracker_core::SupabaseClient client(server_.base_url(), server_.config().publishable_key);
    // The refresh token is tried as well, since a live one could still buy a new access token
    // after the old one was refused.
    const auto renewed = client.refresh(copied.refresh_token);
    ASSERT_FALSE(renewed.ok());
    EXPECT_TRUE(renewed.error().is_status(400)) << renewed.error().message();
    EXPECT_EQ(check_session(state_)->dump(), "null");

    ASSERT_TRUE(sign_out(state_));  // signed out already: no request
    EXPECT_EQ(requests("DELETE /api/tracker/session"), 1);
}

TEST_F(BrowserSignInTest, AnUnreachablePortalDoesNotBlockTheSignIn) {
    // One request to the device session path gets a 502, then the fault is spent. Registering the
    // device may fail this way, yet the sign-in must still report success and keep its tokens.
    server_.add_fault({{"path_prefix", "/api/tracker/session"}, {"status", 502}, {"times", 1}});
    ASSERT_TRUE(complete_browser_auth(state_, app_, callback(begin(), server_.magic_link())));
    EXPECT_EQ(last_auth_event(), nlohmann::json({{"ok", true}, {"error", nullptr}}));
    EXPECT_TRUE(store_->stored().has_value());
}

}  // namespace
}  // namespace app_lib::auth_link
