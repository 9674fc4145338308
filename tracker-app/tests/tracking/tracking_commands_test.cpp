#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "local/page_json.hpp"
#include "tracking_harness.hpp"

namespace app_lib {
namespace {

using harness::eventually;
using harness::Harness;
using quorvel_devserver_test::kDemoLimitedContract;
using quorvel_devserver_test::kDemoPlainContract;

TEST(TrackingCommandsTest, StartAndStopRefuseWhatTheyCannotDo) {
    app_test::CapturedLog log("app_lib::commands");
    Harness h;
    struct Case {
        nlohmann::json args;
        std::string error;
    };
    const std::vector<Case> refused = {
        {Harness::start_args(kDemoPlainContract, " \t  "), "memo is required"},
        // No-break and ideographic spaces are white space too.
        {Harness::start_args(kDemoPlainContract, "\u00a0\u3000"), "memo is required"},
        {Harness::start_args("not-a-uuid"), "invalid args: \"contractId\" must be a UUID"},
        {{{"contractId", kDemoPlainContract}, {"memo", "x"}, {"aiSummaryEnabled", "yes"}},
         "invalid args: \"aiSummaryEnabled\" must be a boolean"},
    };
    for (const auto& c : refused) {
        auto started = start_tracking(h.state, h.app, c.args, h.options());
        ASSERT_FALSE(started) << c.args;
        EXPECT_EQ(started.error(), c.error);
    }
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(h.tracking_run());

    auto stopped = stop_tracking(h.state, h.app);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "not tracking");
    EXPECT_EQ(h.app.tracking_calls(), std::vector<bool>{false});

    ASSERT_TRUE(h.start(kDemoPlainContract, "\u2003 Writing tests\u3000\n"));
    EXPECT_TRUE(log.contains("start_tracking: contract=" + std::string(kDemoPlainContract) +
                             " ai_summary_enabled=false"));
    const auto running = h.tracking_run();
    ASSERT_TRUE(running);
    ASSERT_TRUE(h.app.wait_for_event("sync-status"));
    auto twice = h.start(kDemoLimitedContract);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "already tracking");
    // The running quorvel is untouched: it keeps ticking.
    EXPECT_FALSE(running->finished());
    const std::size_t ticks = h.app.events_named("sync-status").size();
    EXPECT_TRUE(h.app.wait_for_event("sync-status", ticks + 2));

    ASSERT_TRUE(stop_tracking(h.state, h.app));
    EXPECT_EQ(h.app.toasts().back().block.memo, "Writing tests");
    EXPECT_TRUE(running->finished());
    EXPECT_FALSE(h.tracking_run());
    auto status = get_status(h.state, {{"contractId", nullptr}});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->at("tracking"), false);
}

TEST(TrackingCommandsTest, StatusReportsTheQueueAndTodaysTotalsFromTheBackend) {
    Harness h;
    const std::string path = "/rest/v1/contract_daily_totals";
    const std::int64_t before = h.server.request_count("GET " + path);
    auto empty = get_status(h.state, {{"contractId", nullptr}});
    ASSERT_TRUE(empty) << empty.error();
    // Exactly as the popover receives it, keys in this order.
    EXPECT_EQ(page_json(*empty),
              R"({"tracking":false,"today_tracked_secs":0,"today_amount":0.0,"sync_pending":0})");
    EXPECT_EQ(h.server.request_count("GET " + path), before);

    // Today's blocks as the backend's own view adds them: one stored here in the current slot
    // (always today, and never one the seed filled: the backend keeps a slot at 600 seconds)
    // and any seeded.
    const auto now = tracker_core::SystemClock().now();
    const auto whole = std::chrono::floor<tracker_core::Seconds>(now);
    tracker_core::Block today_block;
    today_block.id = tracker_core::Uuid::new_v4();
    today_block.contract_id = *tracker_core::Uuid::parse(kDemoLimitedContract);
    today_block.block_start = whole - whole.time_since_epoch() % tracker_core::kBlockLength;
    today_block.tracked_secs = 300;
    today_block.screenshot_missing = true;
    const tracker_core::SupabaseClient client(h.server.base_url(),
                                              h.server.config().publishable_key);
    ASSERT_TRUE(client.upsert_row_with_conflict("time_blocks", tracker_core::to_json(today_block),
                                                "id", h.store->stored()->access_token));
    const std::string today = tracker_core::utc_date(now);
    auto res = h.server.client().Get((path + "?contract_id=eq." + kDemoLimitedContract +
                                      "&day=eq." + today + "&select=tracked_secs,amount")
                                         .c_str(),
                                     h.server.supabase_headers(h.store->stored()->access_token));
    ASSERT_TRUE(res && res->status == 200);
    const auto rows = nlohmann::json::parse(res->body);
    ASSERT_EQ(rows.size(), 1u) << rows;
    ASSERT_GT(rows[0].at("tracked_secs").get<std::uint32_t>(), 0u);

    tracker_core::FinalizedBlock queued;
    queued.block.id = tracker_core::Uuid::new_v4();
    queued.block.contract_id = *tracker_core::Uuid::parse(kDemoLimitedContract);
    queued.block.block_start = harness::at("2026-03-14T10:10:00Z");
    ASSERT_TRUE((*h.state->lock())->queue->enqueue(queued));
    auto status = get_status(h.state, {{"contractId", kDemoLimitedContract}});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->at("today_tracked_secs"), rows[0].at("tracked_secs"));
    EXPECT_DOUBLE_EQ(status->at("today_amount").get<double>(), rows[0].at("amount").get<double>());
    EXPECT_EQ(status->at("sync_pending"), 1);

    h.store->clear();
    auto signed_out = get_status(h.state, {{"contractId", kDemoLimitedContract}});
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error(), "not signed in");
}

// The status call itself is answered from local data; "backend_online" is what the last real
// request to the backend saw, and a fetch of today's totals is one such request.
TEST(TrackingCommandsTest, StatusReportsWhetherTheLastBackendRequestWasAnswered) {
    Harness h;
    const auto contact = (*h.state->lock())->backend_contact;
    struct Case {
        const char* what;
        std::optional<bool> recorded;  // nullopt: nothing recorded before the call
        nlohmann::json contract;
        nlohmann::json shown;  // null: the key is absent
    };
    const Case cases[] = {
        {"no request yet", std::nullopt, nullptr, nullptr},
        {"the last request got no answer", false, nullptr, false},
        {"the last request was answered", true, nullptr, true},
        {"today's totals were fetched", false, kDemoLimitedContract, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.recorded)
            contact->record(*c.recorded);
        auto status = get_status(h.state, {{"contractId", c.contract}});
        ASSERT_TRUE(status) << status.error();
        if (c.shown.is_null())
            EXPECT_FALSE(status->contains("backend_online")) << page_json(*status);
        else
            EXPECT_EQ(status->value("backend_online", nlohmann::json()), c.shown);
    }
}

// Blocks the backend refused are counted apart from the pending ones, each with its reason.
TEST(TrackingCommandsTest, StatusCountsRefusedBlocksApartWithTheirReasons) {
    Harness h;
    tracker_core::FinalizedBlock waiting, refused;
    for (auto* b : {&waiting, &refused}) {
        b->block.id = tracker_core::Uuid::new_v4();
        b->block.contract_id = *tracker_core::Uuid::parse(kDemoPlainContract);
        b->block.block_start = harness::at("2026-03-14T10:10:00Z");
        ASSERT_TRUE((*h.state->lock())->queue->enqueue(*b));
    }
    ASSERT_TRUE((*h.state->lock())->queue->mark_refused(refused.block.id, "slot full"));
    auto status = get_status(h.state, {{"contractId", nullptr}});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->at("sync_pending"), 1);
    EXPECT_EQ(status->at("sync_refused"), 1);
    EXPECT_EQ(page_json(status->at("sync_refused_reasons")),
              R"([{"id":")" + refused.block.id.to_string() + R"(","reason":"slot full"}])");
}

// Another account's blocks wait for it, counted apart from this account's pending ones.
TEST(TrackingCommandsTest, StatusCountsAnotherAccountsBlocksApart) {
    Harness h;
    auto queue = (*h.state->lock())->queue;
    queue->set_account("this-account");
    tracker_core::FinalizedBlock mine, theirs;
    for (auto* b : {&mine, &theirs}) {
        b->block.id = tracker_core::Uuid::new_v4();
        b->block.contract_id = *tracker_core::Uuid::parse(kDemoPlainContract);
        b->block.block_start = harness::at("2026-03-14T10:10:00Z");
    }
    ASSERT_TRUE(queue->enqueue(mine));
    ASSERT_TRUE(queue->enqueue_as(theirs, "another-account"));
    auto status = get_status(h.state, {{"contractId", nullptr}});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->at("sync_pending"), 1);
    EXPECT_EQ(status->at("sync_other_accounts"), 1);
}

// Makes every screen capture of the harness hang until the test lets them go, and counts the
// grabs that began.
class HeldCaptures {
  public:
    explicit HeldCaptures(Harness& h) : h_(h) {
        h_.capture->set_on_capture([this] {
            ++begun_;
            released_.wait();
        });
    }
    ~HeldCaptures() {
        let_go();
        h_.capture->set_on_capture({});
    }
    HeldCaptures(const HeldCaptures&) = delete;
    HeldCaptures& operator=(const HeldCaptures&) = delete;

    void let_go() {
        if (!let_go_.exchange(true))
            release_.set_value();
    }
    int begun() const { return begun_.load(); }

  private:
    Harness& h_;
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<int> begun_{0};
    std::atomic<bool> let_go_{false};
};

TEST(TrackingCommandsTest, ShutdownWaitsFiveSecondsAtMostAndTheBlockIsStillQueued) {
    Harness h;
    ASSERT_TRUE(h.start(kDemoPlainContract));
    ASSERT_TRUE(h.app.wait_for_event("sync-status"));
    const auto run = h.tracking_run();
    ASSERT_TRUE(run);

    HeldCaptures held(h);  // the stop's screen capture hangs until the test lets it go
    h.server.stop();
    h.set_time("2026-03-14T10:19:58Z");

    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(shutdown_tracking_from_state(h.state, StopReason::AppExit));
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::milliseconds(7000));
    // Still settling its last block: it stays in the slot and reads as tracking.
    EXPECT_EQ(h.tracking_run(), run);
    EXPECT_FALSE(run->finished());
    EXPECT_EQ(get_status(h.state, {{"contractId", nullptr}})->at("tracking"), true);

    // Once let go, the run finishes, queues the closed slot and leaves the slot.
    held.let_go();
    EXPECT_TRUE(run->wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(h.pending(), 1u);
    EXPECT_TRUE(eventually([&] { return !h.tracking_run(); }));
    auto again = shutdown_tracking_from_state(h.state, StopReason::AppExit);
    ASSERT_FALSE(again);
    EXPECT_EQ(message(again.error()), "not tracking");
}

// Stop pressed while the grab at a block's end still waits (a portal taking its time): the
// recorded time ends at the moment of the stop, however long the grab takes after it; no tick
// runs between the stop and the end; until the run has settled, the status says tracking and
// a new start is refused.
TEST(TrackingCommandsTest, AStopDuringASlowGrabEndsTheRecordedTimeAtTheStop) {
    Harness h;
    ASSERT_TRUE(h.start(kDemoPlainContract));
    ASSERT_TRUE(h.app.wait_for_event("sync-status"));
    const auto run = h.tracking_run();
    ASSERT_TRUE(run);

    HeldCaptures held(h);
    h.set_time("2026-03-14T10:20:00Z");  // the 10:10 slot ends; its grab hangs
    ASSERT_TRUE(eventually([&] { return held.begun() == 1; }));
    h.set_time("2026-03-14T10:20:05Z");  // five seconds into the next block

    TrackingSlot& slot = *(*h.state->lock())->tracking;
    ASSERT_TRUE(shutdown_tracking(slot, StopReason::Stopped, std::chrono::milliseconds(100)));
    EXPECT_EQ(get_status(h.state, {{"contractId", nullptr}})->at("tracking"), true);
    auto during = h.start(kDemoLimitedContract);
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error(), "already tracking");

    h.set_time("2026-03-14T10:41:10Z");  // the grab answers two slots later
    held.let_go();
    ASSERT_TRUE(run->wait_for(std::chrono::seconds(10)));
    EXPECT_FALSE(run->failure());

    const auto toasts = h.app.toasts();
    ASSERT_EQ(toasts.size(), 2u);
    EXPECT_EQ(toasts[0].block.block_start, harness::at("2026-03-14T10:10:00Z"));
    EXPECT_EQ(toasts[0].block.tracked_secs, 10u);
    EXPECT_EQ(toasts[1].block.block_start, harness::at("2026-03-14T10:20:00Z"));
    EXPECT_EQ(toasts[1].block.tracked_secs, 5u);
    EXPECT_EQ(h.capture->call_count(), 2u);  // no grab after the stop's own

    ASSERT_TRUE(eventually([&] { return !h.tracking_run(); }));
    EXPECT_EQ(get_status(h.state, {{"contractId", nullptr}})->at("tracking"), false);
    ASSERT_TRUE(h.start(kDemoPlainContract));
    EXPECT_TRUE(stop_tracking(h.state, h.app));
}

}  // namespace
}  // namespace app_lib
