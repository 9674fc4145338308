/*
 * Runs the screen summary commands against a development server, with a fake capture source in
 * place of a real screen. On-demand summaries return their text or error directly. Per-capture
 * summaries run as background tasks that write a caption into the shared latest capture, so a test
 * waits for the tasks before reading it. One signed-in state holds that store, the tokens and the
 * summary flag. Request and capture counts show how far a call got before it was refused.
 */
#include "backend/screen_summary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <webp/encode.h>

#include <memory>

#include "backend/contracts.hpp"
// The shared fake counts with an int-to-size conversion that -Wsign-conversion flags.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
#include "fake_app_handle.hpp"
#pragma GCC diagnostic pop
#include "captured_log.hpp"
#include "signed_in_state.hpp"

namespace app_lib {
namespace {

using nlohmann::json;
using testing::FakeAppHandle;
using ::testing::HasSubstr;
using testing::SignedInState;
using ::testing::StartsWith;
using tracker_core::CaptureOutcome;
using tracker_core::Uuid;
namespace devserver = testing::devserver;

// Method and path together form the key for the server's request counter; faults match on the path
// prefix instead.
constexpr const char* kSummarize = "POST /api/tracker/summarize";

// A real lossy WebP of a two-colour picture.
tracker_core::Bytes small_webp() {
    constexpr int kWidth = 32;
    constexpr int kHeight = 16;
    std::vector<std::uint8_t> rgba(kWidth * kHeight * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        // i / 4 is the pixel index and its remainder by 32 the column, so columns 0 to 15 are
        // left. For i = 64 that is pixel 16, column 16: the first right-hand pixel of row 0.
        const bool left = (i / 4) % kWidth < kWidth / 2;
        rgba[i] = left ? 200 : 20;
        rgba[i + 1] = 40;
        rgba[i + 2] = left ? 30 : 210;
        rgba[i + 3] = 255;
    }
    std::uint8_t* out = nullptr;
    const std::size_t size = WebPEncodeRGBA(rgba.data(), kWidth, kHeight, kWidth * 4, 80.f, &out);
    // Takes ownership before the size check, so the encoder's buffer is released on the throwing
    // path too; a null pointer is simply not freed.
    const std::unique_ptr<std::uint8_t, decltype(&WebPFree)> owned(out, &WebPFree);
    if (size == 0)
        throw std::runtime_error("WebP encoding failed");
    // Copies the bytes out, because the encoder's buffer is freed on return.
    return tracker_core::Bytes(out, out + size);
}

// Everything but the block id is fixed, so two calls with the same id build equal values and a
// test can compare the whole stored capture with a fresh call.
LatestCapture capture_of(const Uuid& block_id) {
    return LatestCapture{
        {1, 2, 3},    "a.webp", "a-thumb.webp",
        std::nullopt, block_id, tracker_core::Instant{std::chrono::seconds(1'800'000'000)}};
}

class ScreenSummaryTest : public ::testing::Test {
  protected:
    SignedInState env;
    // Must stay declared before app, which is initialised from it. Sharing the pointer lets a test
    // push outcomes and count calls on the same object the application handle uses.
    std::shared_ptr<tracker_core::testing::FakeCapture> capture =
        std::make_shared<tracker_core::testing::FakeCapture>(
            CaptureOutcome::captured({small_webp(), {9}, "Editor"}));
    FakeAppHandle app{capture};

    tracker_core::Result<nlohmann::ordered_json, std::string> summarize(const char* contract) {
        return summarize_current_screen(env.state, app, {{"contractId", contract}});
    }
    // The state lock lasts only for this expression; the returned shared pointer keeps the store
    // alive after it, so callers use the store without holding the state lock.
    std::shared_ptr<LatestCaptureStore> latest() { return (*env.state->lock())->latest_capture; }
    std::optional<LatestCapture> latest_value() { return latest()->get(); }
    void set_latest(LatestCapture value) { latest()->replace(std::move(value)); }
    // The returned reference is used after the lock is released, which works because the flag is
    // atomic.
    std::atomic<bool>& ai_flag() { return *(*env.state->lock())->ai_summary_enabled; }

    void spawn_for(const Uuid& block, const char* contract) {
        // Named so that the lock covers the whole call and all four dependencies are read from one
        // locked state. It is released on return, before a test starts waiting for the task.
        auto held = env.state->lock();
        spawn_summary(app, Uuid::parse(contract).value(), block, small_webp(), (*held)->supabase,
                      (*held)->token_store, (*held)->latest_capture, (*held)->refresh_lock);
    }
};

TEST_F(ScreenSummaryTest, OnDemandSummaryDescribesAFreshScreenshot) {
    const auto described = summarize(devserver::kDemoAiContract);

    ASSERT_TRUE(described) << described.error();
    ASSERT_TRUE(described->is_string());
    // The size matches small_webp(), which shows that the server received and decoded the captured
    // picture.
    EXPECT_THAT(described->get<std::string>(), HasSubstr("a 32x16 screenshot"));
    ASSERT_EQ(capture->call_count(), 1u);
    // The caller passes no block id, so the capture is given a random version 4 UUID.
    EXPECT_EQ(capture->calls()[0].block_id.version(), 4);
    EXPECT_EQ(env.server.request_count(kSummarize), 1);
}

TEST_F(ScreenSummaryTest, ContractWithSummariesOffIsRefusedByThePortal) {
    const auto described = summarize(devserver::kDemoPlainContract);

    ASSERT_FALSE(described);
    // The error begins with the HTTP status and carries the reason after it; the two parts are
    // matched separately.
    EXPECT_THAT(described.error(), StartsWith("portal returned 403: "));
    EXPECT_THAT(described.error(), HasSubstr("switched off"));
}

TEST_F(ScreenSummaryTest, WithheldOrFailedCaptureSendsNothing) {
    // The first row spells out the full message. The next two take theirs from
    // withheld_summary_message(), so they check that the function's text reaches the caller rather
    // than its wording.
    const struct {
        CaptureOutcome outcome;
        std::string error;
    } cases[] = {
        {CaptureOutcome::withheld("Signal"),
         "Signal is on your exclusion list, so it can't be captured."},
        {CaptureOutcome::withheld("an app we could not identify"),
         withheld_summary_message("an app we could not identify")},
        {CaptureOutcome::withheld("an app we could not check"),
         withheld_summary_message("an app we could not check")},
        {CaptureOutcome::failed(), "Could not capture the screen."},
    };
    for (const auto& c : cases) {
        // The pushed outcome replaces the fixture's default capture for the next call.
        capture->push(c.outcome);
        EXPECT_EQ(summarize(devserver::kDemoAiContract).error(), c.error);
    }
    EXPECT_EQ(env.server.request_count(kSummarize), 0);
}

TEST_F(ScreenSummaryTest, BadArgumentsAreRefusedBeforeCapturing) {
    EXPECT_EQ(summarize_current_screen(env.state, app, json::object()).error(),
              "missing argument \"contractId\"");
    EXPECT_THAT(summarize("not-a-uuid").error(),
                StartsWith("argument \"contractId\" is not a valid UUID"));
    EXPECT_EQ(summarize_current_screen(env.state, app, {{"contractId", 7}}).error(),
              "argument \"contractId\" must be text");
    // Missing, malformed and wrongly typed ids are all turned down before the screen is touched.
    EXPECT_EQ(capture->call_count(), 0u);
}

TEST_F(ScreenSummaryTest, AnswerWithoutATextDescriptionIsAnError) {
    // The status is a success and the JSON is valid, but the description is a number, so the type
    // check alone has to reject it.
    env.server.add_fault({{"path_prefix", "/api/tracker/summarize"},
                          {"status", 200},
                          {"body", R"({"description":42})"}});
    EXPECT_EQ(summarize(devserver::kDemoAiContract).error(),
              "The portal did not return a description.");
}

TEST_F(ScreenSummaryTest, NotSignedInIsReportedWithoutARequest) {
    env.store->clear();
    EXPECT_EQ(summarize(devserver::kDemoAiContract).error(), "not signed in");
    EXPECT_EQ(env.server.request_count(kSummarize), 0);
}

TEST_F(ScreenSummaryTest, PerCaptureSummaryCaptionsItsOwnBlock) {
    const Uuid block = Uuid::new_v4();
    // Stored before the task starts, since a caption is kept only if the latest capture still
    // belongs to the same block.
    set_latest(capture_of(block));

    spawn_for(block, devserver::kDemoAiContract);
    app.wait_for_tasks();

    const auto now = latest_value();
    ASSERT_TRUE(now && now->ai_summary);
    EXPECT_THAT(*now->ai_summary, HasSubstr("a 32x16 screenshot"));
    EXPECT_EQ(app.events_named("capture-taken").size(), 1u);
}

TEST_F(ScreenSummaryTest, PerCaptureSummaryForAnOlderBlockIsDropped) {
    const Uuid older = Uuid::new_v4();
    const Uuid newer = Uuid::new_v4();
    set_latest(capture_of(older));
    // The answer is slow, so the next block's capture replaces the card meanwhile.
    env.server.add_fault({{"path_prefix", "/api/tracker/summarize"}, {"delay_ms", 400}});

    spawn_for(older, devserver::kDemoAiContract);
    // Has to happen within the 400 ms delay, so that the answer for the older block finds a
    // different block in the store.
    set_latest(capture_of(newer));
    app.wait_for_tasks();

    // The request did go out, so the caption is dropped when the answer arrives, not before
    // sending.
    EXPECT_EQ(env.server.request_count(kSummarize), 1);
    EXPECT_EQ(latest_value(), capture_of(newer));
    EXPECT_TRUE(app.events_named("capture-taken").empty());

    // With an empty store the late caption must not create an entry or announce one.
    latest()->clear();
    spawn_for(older, devserver::kDemoAiContract);
    app.wait_for_tasks();
    EXPECT_EQ(latest_value(), std::nullopt);
    EXPECT_TRUE(app.events_named("capture-taken").empty());
}

TEST_F(ScreenSummaryTest, PerCaptureSummaryFailureIsOnlyLogged) {
    // Created before the task is spawned, so that the warning is recorded.
    app_test::CapturedLog log("app_lib::tick_loop");
    const Uuid block = Uuid::new_v4();
    set_latest(capture_of(block));

    spawn_for(block, devserver::kDemoPlainContract);
    app.wait_for_tasks();

    EXPECT_EQ(latest_value(), capture_of(block));
    EXPECT_TRUE(app.events_named("capture-taken").empty());
    EXPECT_THAT(log.lines(),
                ::testing::Contains(StartsWith("warning per-capture summary failed for block " +
                                               block.to_string() + ": portal returned 403: ")));
}

TEST_F(ScreenSummaryTest, SwitchingSummariesChangesThePortalAndTheFlag) {
    const json off = {{"contractId", devserver::kDemoAiContract}, {"enabled", false}};
    const json on = {{"contractId", devserver::kDemoAiContract}, {"enabled", true}};
    // Starts from true so that the change to false below can be seen.
    ai_flag() = true;

    const auto switched_off = set_ai_summary_enabled(env.state, off);
    ASSERT_TRUE(switched_off) << switched_off.error();
    EXPECT_EQ(*switched_off, nullptr);
    EXPECT_FALSE(ai_flag());
    // Asks the portal for its own record, as the local flag alone would not show that the switch
    // was stored there.
    const auto listed = list_contracts(env.state);
    ASSERT_TRUE(listed) << listed.error();
    for (const auto& c : *listed) {
        if (c["id"] == devserver::kDemoAiContract) {
            EXPECT_EQ(c["ai_summary_enabled"], false);
        }
    }
    EXPECT_THAT(summarize(devserver::kDemoAiContract).error(), StartsWith("portal returned 403"));

    env.server.expire_access_tokens();  // the switch renews an expired token once
    ASSERT_TRUE(set_ai_summary_enabled(env.state, on));
    EXPECT_TRUE(ai_flag());
    EXPECT_EQ(env.refreshes(), 1);
    EXPECT_TRUE(summarize(devserver::kDemoAiContract));
}

TEST_F(ScreenSummaryTest, AFailedSwitchLeavesTheFlag) {
    ai_flag() = true;
    const json unknown = {{"contractId", Uuid::new_v4().to_string()}, {"enabled", false}};
    EXPECT_THAT(set_ai_summary_enabled(env.state, unknown).error(),
                StartsWith("portal returned 404: "));
    EXPECT_EQ(
        set_ai_summary_enabled(env.state, {{"contractId", devserver::kDemoAiContract}}).error(),
        "missing argument \"enabled\"");
    EXPECT_EQ(set_ai_summary_enabled(
                  env.state, {{"contractId", devserver::kDemoAiContract}, {"enabled", "no"}})
                  .error(),
              "argument \"enabled\" must be true or false");

    // Two faults are needed: the first 401 triggers a token refresh and a retry, the second meets
    // that retry. With one, the retry would succeed.
    env.server.add_fault(
        {{"path_prefix", "/api/tracker/contracts/"}, {"status", 401}, {"times", 2}});
    EXPECT_THAT(set_ai_summary_enabled(
                    env.state, {{"contractId", devserver::kDemoAiContract}, {"enabled", false}})
                    .error(),
                StartsWith("portal returned 401"));
    // A second 401 is reported instead of starting another refresh.
    EXPECT_EQ(env.refreshes(), 1);

    env.store->clear();
    EXPECT_EQ(set_ai_summary_enabled(
                  env.state, {{"contractId", devserver::kDemoAiContract}, {"enabled", false}})
                  .error(),
              "not signed in");
    // Checked once after all five failures. Nothing in between sets the flag back to true, so an
    // early write of false by one of them would show here.
    EXPECT_TRUE(ai_flag());
}

}  // namespace
}  // namespace app_lib
