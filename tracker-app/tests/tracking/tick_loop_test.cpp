#include <gtest/gtest.h>
#include <webp/encode.h>

#include <cstdlib>

#include "queue_lock.hpp"
#include "tracking/latest_capture_commands.hpp"
#include "tracking_harness.hpp"

namespace app_lib {
namespace {

using harness::eventually;
using harness::Harness;
using quorvel_devserver_test::kDemoAiContract;
using quorvel_devserver_test::kDemoPlainContract;

const tracker_core::Bytes kScreenshot = tracker_core::testing::sample_capture().screenshot_webp;
const tracker_core::Bytes kThumbnail = tracker_core::testing::sample_capture().thumbnail_webp;

std::string text_of(const tracker_core::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(TickLoopTest, ABlockIsQueuedBeforeItsUploadAndReachesTheServerWhole) {
    Harness h;
    ASSERT_TRUE(h.start(kDemoPlainContract));
    // The first tick comes at once, before any slot has ended.
    ASSERT_TRUE(h.app.wait_for_event("sync-status"));
    EXPECT_EQ(h.app.events_named("sync-status")[0].payload,
              (nlohmann::json{
                  {"syncPending", 0}, {"idleSince", nullptr}, {"weeklyLimitReached", false}}));
    EXPECT_EQ(h.app.tracking_calls(), std::vector<bool>{true});

    // The upload of the first image is held back so the queue can be looked at meanwhile.
    h.server.add_fault({{"path_prefix", "/storage/v1/object/tracker-screenshots"},
                        {"method", "POST"},
                        {"delay_ms", 1500},
                        {"times", 1}});
    h.set_time("2026-03-14T10:20:05Z");
    ASSERT_TRUE(h.app.wait_for_event("capture-taken"));
    EXPECT_EQ(h.pending(), 1u);
    EXPECT_TRUE(h.app.events_named("capture-taken")[0].payload.is_null());

    ASSERT_EQ(h.app.toasts().size(), 1u);
    const tracker_core::FinalizedBlock first = h.app.toasts()[0];
    EXPECT_EQ(first.block.tracked_secs, 10u);
    EXPECT_EQ(first.block.memo, "Writing tests");
    auto view = get_latest_capture(h.state);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->at("block_id"), first.block.id.to_string());

    ASSERT_TRUE(eventually([&] { return !h.server_row(first.block.id).is_null(); }));
    const nlohmann::json row = h.server_row(first.block.id);
    const nlohmann::ordered_json sent = tracker_core::to_json(first.block);
    ASSERT_EQ(sent.size(), 12u);
    for (const auto& [key, value] : sent.items()) {
        ASSERT_TRUE(row.contains(key)) << key;
        if (!key.ends_with("_at") && key != "block_start") {
            EXPECT_EQ(row.at(key), value) << key;
        }
    }
    EXPECT_EQ(h.server.object_bytes(*first.block.screenshot_path), text_of(kScreenshot));
    EXPECT_EQ(h.server.object_bytes(*first.block.thumbnail_path), text_of(kThumbnail));
    ASSERT_TRUE(eventually([&] {
        return h.pending() == 0 &&
               h.app.events_named("sync-status").back().payload.at("syncPending") == 0;
    }));

    // Stop closes the open 10:20 slot with its minute of tracked time, toasted and uploaded.
    h.set_time("2026-03-14T10:21:00Z");
    ASSERT_TRUE(stop_tracking(h.state, h.app));
    ASSERT_EQ(h.app.toasts().size(), 2u);
    const tracker_core::FinalizedBlock last = h.app.toasts()[1];
    EXPECT_EQ(last.block.tracked_secs, 60u);
    EXPECT_EQ(last.block.block_start, harness::at("2026-03-14T10:20:00Z"));
    EXPECT_FALSE(h.server_row(last.block.id).is_null());
    EXPECT_EQ(h.pending(), 0u);
    EXPECT_EQ(h.app.tracking_calls(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(h.app.events_named("tracking-ended").empty());
}

TEST(TickLoopTest, APostponedBlockIsSettledBeforeTheSlotClosedOnTheSameTick) {
    Harness h;
    h.capture->push(tracker_core::CaptureOutcome::withheld("Secret App"));
    ASSERT_TRUE(h.start(kDemoPlainContract));
    ASSERT_TRUE(h.app.wait_for_event("sync-status"));
    h.set_time("2026-03-14T10:20:05Z");
    ASSERT_TRUE(eventually([&] { return h.app.postponed().size() == 1; }));
    EXPECT_EQ(h.app.postponed()[0], "Secret App");
    EXPECT_TRUE(h.app.toasts().empty());

    // Past its retry window the postponed block closes as withheld, in the same tick as the
    // next slot; the withheld one comes first.
    h.set_time("2026-03-14T10:30:05Z");
    ASSERT_TRUE(eventually([&] { return h.app.toasts().size() == 2; }));
    const auto toasts = h.app.toasts();
    EXPECT_EQ(toasts[0].block.block_start, harness::at("2026-03-14T10:10:00Z"));
    EXPECT_TRUE(toasts[0].block.capture_withheld);
    EXPECT_FALSE(toasts[0].thumbnail_bytes);
    EXPECT_EQ(toasts[1].block.block_start, harness::at("2026-03-14T10:20:00Z"));
    ASSERT_TRUE(eventually([&] {
        return !h.server_row(toasts[0].block.id).is_null() &&
               !h.server_row(toasts[1].block.id).is_null();
    }));
    auto view = get_latest_capture(h.state);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->at("block_id"), toasts[1].block.id.to_string());
}

TEST(TickLoopTest, AStopDuringTheFirstWeeklyRefreshClosesTheJustOpenedSlot) {
    Harness h;
    h.server.add_fault(
        {{"path_prefix", "/rest/v1/contract_weekly_totals"}, {"delay_ms", 500}, {"times", 1}});
    ASSERT_TRUE(h.start(kDemoPlainContract));
    ASSERT_TRUE(stop_tracking(h.state, h.app));

    ASSERT_EQ(h.app.toasts().size(), 1u);
    const auto block = h.app.toasts()[0];
    EXPECT_EQ(block.block.tracked_secs, 0u);
    EXPECT_TRUE(block.screenshot_bytes);
    EXPECT_FALSE(h.server_row(block.block.id).is_null());
}

TEST(TickLoopTest, SlotsClosedOfflineStayQueuedAndAreCounted) {
    Harness h;
    ASSERT_TRUE(h.start(kDemoPlainContract));
    ASSERT_TRUE(h.app.wait_for_event("sync-status"));

    // First the backend refuses the uploads, then it is gone altogether.
    h.server.add_fault({{"path_prefix", "/storage/v1/object"}, {"status", 503}, {"times", 1000}});
    h.set_time("2026-03-14T10:20:05Z");
    ASSERT_TRUE(h.app.wait_for_event("capture-taken"));
    ASSERT_TRUE(eventually(
        [&] { return h.app.events_named("sync-status").back().payload.at("syncPending") == 1; }));
    h.server.stop();
    h.set_time("2026-03-14T10:30:05Z");
    ASSERT_TRUE(h.app.wait_for_event("capture-taken", 2));
    ASSERT_TRUE(eventually(
        [&] { return h.app.events_named("sync-status").back().payload.at("syncPending") == 2; }));
    EXPECT_EQ(h.app.toasts().size(), 2u);

    // Quitting queues the open slot without a toast; nothing was lost.
    h.set_time("2026-03-14T10:30:30Z");
    ASSERT_TRUE(shutdown_tracking_from_state(h.state, StopReason::AppExit));
    EXPECT_EQ(h.pending(), 3u);
    EXPECT_EQ(h.app.toasts().size(), 2u);
    EXPECT_EQ(h.capture->call_count(), 3u);
}

TEST(TickLoopTest, ABlockWhoseQueueWriteFailedIsWrittenOnceTheQueueWorksAgain) {
    app_test::CapturedLog log("app_lib::tick_loop");
    Harness h;
    ASSERT_TRUE(h.start(kDemoPlainContract));
    ASSERT_TRUE(h.app.wait_for_event("sync-status"));

    // Every insert into the queue now fails, as on a full disk.
    h.queue_sql(
        "CREATE TRIGGER refuse_writes BEFORE INSERT ON pending_blocks "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
    h.set_time("2026-03-14T10:20:05Z");
    ASSERT_TRUE(h.app.wait_for_event("capture-taken"));
    const tracker_core::FinalizedBlock block = h.app.toasts().at(0);
    const std::size_t ticks = h.app.events_named("sync-status").size();
    ASSERT_TRUE(h.app.wait_for_event("sync-status", ticks + 3));  // retries keep failing
    EXPECT_EQ(h.pending(), 0u);
    EXPECT_TRUE(log.contains("failed to write block " + block.block.id.to_string()));
    EXPECT_TRUE(h.server_row(block.block.id).is_null());

    h.queue_sql("DROP TRIGGER refuse_writes;");
    ASSERT_TRUE(eventually([&] { return h.pending() == 1; }));
    ASSERT_TRUE(stop_tracking(h.state, h.app));
    EXPECT_FALSE(h.server_row(block.block.id).is_null());
    EXPECT_EQ(h.pending(), 0u);
}

TEST(TickLoopTest, AQueueWriteStillFailingAtStopIsRetriedBeforeTheLoopEnds) {
    Harness h;
    ASSERT_TRUE(h.start(kDemoPlainContract));
    ASSERT_TRUE(h.app.wait_for_event("sync-status"));
    h.queue_sql(
        "CREATE TRIGGER refuse_writes BEFORE INSERT ON pending_blocks "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
    h.set_time("2026-03-14T10:20:05Z");
    ASSERT_TRUE(h.app.wait_for_event("capture-taken"));

    // The stop's own capture is where the disk frees up again.
    h.capture->set_on_capture([&] { h.queue_sql("DROP TRIGGER IF EXISTS refuse_writes;"); });
    h.server.stop();
    ASSERT_TRUE(shutdown_tracking_from_state(h.state, StopReason::AppExit));
    EXPECT_EQ(h.pending(), 2u);
}

// The two ways the queue refuses writes here: a trigger that fails every insert (a full disk)
// while reads and deletes still work, and a second process holding the database locked.
enum class Refusal { Trigger, SecondProcess };

std::string refusal_name(const ::testing::TestParamInfo<Refusal>& info) {
    return info.param == Refusal::Trigger ? "Trigger" : "SecondProcess";
}

class QueueRefusal {
  public:
    QueueRefusal(Harness& h, Refusal kind) : h_(h), kind_(kind) {
        if (kind_ == Refusal::Trigger) {
            h_.queue_sql(
                "CREATE TRIGGER refuse_writes BEFORE INSERT ON pending_blocks "
                "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
        } else {
            lock_ = std::make_unique<app_test::QueueLock>(QUORVEL_QUEUE_LOCKER, h_.queue_file());
        }
    }
    ~QueueRefusal() { end(); }

    void end() {
        if (ended_)
            return;
        ended_ = true;
        if (kind_ == Refusal::Trigger)
            h_.queue_sql("DROP TRIGGER IF EXISTS refuse_writes;");
        else
            lock_->release();
    }

  private:
    Harness& h_;
    Refusal kind_;
    std::unique_ptr<app_test::QueueLock> lock_;
    bool ended_ = false;
};

class RefusedQueueTest : public ::testing::TestWithParam<Refusal> {};

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedQueueTest,
                         ::testing::Values(Refusal::Trigger, Refusal::SecondProcess), refusal_name);

// The loop has ended, but the block it could not write is kept and written later, then sent.
TEST_P(RefusedQueueTest, ABlockRefusedAtStopOutlivesTheLoopAndIsUploadedLater) {
    app_test::CapturedLog log("app_lib::tick_loop");
    Harness h;
    ASSERT_TRUE(h.start(kDemoPlainContract));
    ASSERT_TRUE(h.app.wait_for_event("sync-status"));
    QueueRefusal refusal(h, GetParam());
    h.set_time("2026-03-14T10:19:58Z");
    ASSERT_TRUE(stop_tracking(h.state, h.app));
    ASSERT_EQ(h.app.toasts().size(), 1u);
    const tracker_core::FinalizedBlock block = h.app.toasts()[0];
    EXPECT_TRUE(log.contains("failed to write block " + block.block.id.to_string()));
    EXPECT_EQ(h.unsaved()->size(), 1u);

    // Well past the loop's end (several retries), nothing is given up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    EXPECT_EQ(h.unsaved()->size(), 1u);
    EXPECT_FALSE(log.contains("is lost"));
    refusal.end();
    ASSERT_TRUE(eventually([&] { return h.pending() == 1; }));
    EXPECT_EQ(h.unsaved()->size(), 0u);
    EXPECT_TRUE(log.contains("block " + block.block.id.to_string() +
                             " written to the offline queue after an earlier failure"));
    h.upload_pass();
    EXPECT_FALSE(h.server_row(block.block.id).is_null());
    EXPECT_EQ(h.pending(), 0u);
}

// At exit the writes go on within the exit's budget; a queue free again in time keeps both
// blocks: the one refused at the slot's end and the open one closed by the exit.
TEST_P(RefusedQueueTest, AtExitRefusedBlocksAreWrittenOnceTheQueueFreesWithinTheBudget) {
    app_test::CapturedLog log("app_lib::tick_loop");
    Harness h;
    ASSERT_TRUE(h.start(kDemoPlainContract));
    ASSERT_TRUE(h.app.wait_for_event("sync-status"));
    QueueRefusal refusal(h, GetParam());
    h.set_time("2026-03-14T10:20:05Z");
    ASSERT_TRUE(h.app.wait_for_event("capture-taken"));
    h.set_time("2026-03-14T10:20:30Z");
    h.server.stop();  // so that both stay queued

    std::thread freed([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        refusal.end();
    });
    const auto deadline = std::chrono::steady_clock::now() + kExitWriteBudget;
    ASSERT_TRUE(shutdown_tracking_from_state(h.state, StopReason::AppExit));
    write_unsaved_before_exit(h.state, deadline);
    freed.join();
    EXPECT_EQ(h.pending(), 2u);
    EXPECT_FALSE(log.contains("is lost"));
}

// A capture deleted while its block waits for its queue write: the block is dropped there, so
// the later write cannot bring it back into the queue and no pass uploads it.
TEST_P(RefusedQueueTest, ACaptureDeletedBeforeItsLateWriteIsNeverQueuedNorUploaded) {
    Harness h;
    h.set_unsaved_timing(
        {std::chrono::hours(1), std::chrono::hours(1), std::chrono::milliseconds(10)});
    ASSERT_TRUE(h.start(kDemoPlainContract));
    ASSERT_TRUE(h.app.wait_for_event("sync-status"));
    QueueRefusal refusal(h, GetParam());
    h.set_time("2026-03-14T10:20:05Z");
    ASSERT_TRUE(h.app.wait_for_event("capture-taken"));
    const tracker_core::FinalizedBlock block = h.app.toasts().at(0);
    ASSERT_EQ(get_latest_capture(h.state)->at("block_id"), block.block.id.to_string());
    refusal.end();

    ASSERT_TRUE(delete_latest_capture(h.state));
    EXPECT_TRUE(get_latest_capture(h.state)->is_null());
    EXPECT_EQ(h.unsaved()->write_now(), 0u);  // what the retry would have written
    EXPECT_EQ(h.pending(), 0u);
    ASSERT_TRUE(stop_tracking(h.state, h.app));  // its upload pass sends the stop's block
    EXPECT_TRUE(h.server_row(block.block.id).is_null());
    EXPECT_FALSE(h.server.object_bytes(*block.block.screenshot_path));
    EXPECT_FALSE(h.server.object_bytes(*block.block.thumbnail_path));
    EXPECT_FALSE(h.server_row(h.app.toasts().at(1).block.id).is_null());
}

// The other order: the late write came first, so the deletion finds the block in the queue.
TEST_P(RefusedQueueTest, ACaptureDeletedAfterItsLateWriteIsDiscardedFromTheQueue) {
    app_test::CapturedLog log("app_lib::commands");
    Harness h;
    ASSERT_TRUE(h.start(kDemoPlainContract));
    ASSERT_TRUE(h.app.wait_for_event("sync-status"));
    QueueRefusal refusal(h, GetParam());
    h.set_time("2026-03-14T10:20:05Z");
    ASSERT_TRUE(h.app.wait_for_event("capture-taken"));
    const tracker_core::FinalizedBlock block = h.app.toasts().at(0);
    refusal.end();
    ASSERT_TRUE(eventually([&] { return h.pending() == 1; }));

    ASSERT_TRUE(delete_latest_capture(h.state));
    EXPECT_TRUE(log.contains("local queue row for block " + block.block.id.to_string() +
                             " discarded=true"));
    EXPECT_EQ(h.pending(), 0u);
    ASSERT_TRUE(stop_tracking(h.state, h.app));
    EXPECT_TRUE(h.server_row(block.block.id).is_null());
    EXPECT_FALSE(h.server.object_bytes(*block.block.screenshot_path));
}

// At exit, a block the queue still refuses when the budget ends is reported: as kept in its
// side file for the next start, or, where no side file could hold it, as lost.
TEST(TickLoopTest, AtExitAQueueStillRefusingAfterTheBudgetEndsWithTheLostLine) {
    for (const bool side_files : {true, false}) {
        SCOPED_TRACE(side_files ? "with its side file" : "without a side file");
        app_test::CapturedLog log("app_lib::tick_loop");
        Harness h;
        if (!side_files)
            h.set_unsaved_timing(UnsavedBlocks::Timing{});
        ASSERT_TRUE(h.start(kDemoPlainContract));
        ASSERT_TRUE(h.app.wait_for_event("sync-status"));
        QueueRefusal refusal(h, Refusal::Trigger);
        h.set_time("2026-03-14T10:19:58Z");
        const auto deadline = std::chrono::steady_clock::now() + kExitWriteBudget;
        ASSERT_TRUE(shutdown_tracking_from_state(h.state, StopReason::AppExit));
        const tracker_core::Uuid id = h.capture->calls().at(0).block_id;
        EXPECT_FALSE(log.contains("is lost"));
        write_unsaved_before_exit(h.state, deadline);
        const std::string unwritten =
            "block " + id.to_string() + " could not be written to the offline queue";
        EXPECT_EQ(log.contains(unwritten + " and is lost"), !side_files);
        EXPECT_EQ(log.contains(unwritten + "; it is kept in "), side_files);
        EXPECT_EQ(h.unsaved()->size(), 0u);
    }
}

// The next screen grab throws "capture exploded"; the ones after it work.
void throw_on_the_next_capture(Harness& h) {
    auto thrown = std::make_shared<std::atomic<bool>>(false);
    h.capture->set_on_capture([thrown] {
        if (!thrown->exchange(true))
            throw std::runtime_error("capture exploded");
    });
}

// A failure while a slot is being closed ends the quorvel as an idle end does: what it held
// is kept (the open slot is closed once more) and uploaded, the view hears "tracking-ended"
// and the tray goes back to idle; the run has left its slot before the view hears it.
TEST(TickLoopTest, AThrowWhileClosingASlotEndsTheQuorvelAndKeepsTheBlock) {
    app_test::CapturedLog log("app_lib::tick_loop");
    Harness h;
    ASSERT_TRUE(h.start(kDemoPlainContract));
    ASSERT_TRUE(h.app.wait_for_event("sync-status"));
    throw_on_the_next_capture(h);
    auto run = h.tracking_run();
    ASSERT_TRUE(run);
    h.set_time("2026-03-14T10:20:05Z");
    ASSERT_TRUE(run->wait_for(std::chrono::seconds(10)));
    EXPECT_THROW(std::rethrow_exception(run->failure()), std::runtime_error);
    EXPECT_TRUE(log.contains("tick loop failed: capture exploded"));
    EXPECT_TRUE(log.contains("the quorvel ended because its tick loop failed"));
    const auto calls = h.capture->calls();  // the failed grab is not recorded
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(log.contains("block " + calls[0].block_id.to_string() +
                             " was closed when the tick loop failed; keeping it to write"));
    EXPECT_FALSE(h.server_row(calls[0].block_id).is_null());
    EXPECT_EQ(h.pending(), 0u);

    const auto ended = h.app.events_named("tracking-ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].payload, (nlohmann::json{{"reason", "error"}, {"idleMinutes", 20}}));
    EXPECT_EQ(h.app.tracking_calls(), (std::vector<bool>{true, false}));
    EXPECT_EQ(get_status(h.state, {{"contractId", nullptr}})->at("tracking"), false);
    ASSERT_TRUE(h.start(kDemoPlainContract));  // a new quorvel can start at once
    EXPECT_TRUE(stop_tracking(h.state, h.app));
}

// A clock that fails a given number of reads once armed, then tells the inner time again.
class FailingClock final : public tracker_core::Clock {
  public:
    explicit FailingClock(std::shared_ptr<tracker_core::Clock> inner) : inner_(std::move(inner)) {}
    tracker_core::Instant now() override {
        int left = failures_.load();
        while (left > 0 && !failures_.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0)
            throw std::runtime_error("clock unreadable");
        return inner_->now();
    }
    void fail_next(int reads) { failures_.store(reads); }

  private:
    std::shared_ptr<tracker_core::Clock> inner_;
    std::atomic<int> failures_{0};
};

std::shared_ptr<TrackingRun> spawn_loop(Harness& h, tick_loop::Options options,
                                        std::string memo = "Writing tests") {
    return tick_loop::spawn(
        h.app, {tracker_core::Uuid::parse(kDemoPlainContract).value(), std::nullopt, memo},
        tick_loop::copy_shared(**h.state->lock()), std::move(options));
}

TEST(TickLoopTest, AClockThatThrowsMidQuorvelEndsItWithTheErrorReason) {
    app_test::CapturedLog log("app_lib::tick_loop");
    Harness h;
    auto clock = std::make_shared<FailingClock>(h.clock);
    auto options = h.options();
    options.clock = clock;
    const auto run = spawn_loop(h, options);
    ASSERT_TRUE(h.app.wait_for_event("sync-status"));
    h.set_time("2026-03-14T10:19:55Z");  // the open slot holds tracked time
    const std::size_t ticks = h.app.events_named("sync-status").size();
    ASSERT_TRUE(h.app.wait_for_event("sync-status", ticks + 1));
    clock->fail_next(1);
    ASSERT_TRUE(run->wait_for(std::chrono::seconds(10)));
    EXPECT_THROW(std::rethrow_exception(run->failure()), std::runtime_error);
    EXPECT_TRUE(log.contains("tick loop failed: clock unreadable"));

    const auto ended = h.app.events_named("tracking-ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].payload, (nlohmann::json{{"reason", "error"}, {"idleMinutes", 20}}));
    EXPECT_EQ(h.app.tracking_calls(), std::vector<bool>{false});
    // The open slot was closed after the failure, with its screenshot, and uploaded.
    const auto calls = h.capture->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(h.server_row(calls[0].block_id).is_null());
}

// A loop that fails before its engine exists (here: the settings cannot be read) ends its
// quorvel visibly, unless a stop has already been asked for: then the stopping side (or a
// replacing handle) owns what the views and the tray show.
TEST(TickLoopTest, AFailureWhileStartingEndsTheQuorvelUnlessAStopWasAsked) {
    for (const bool stop_asked : {false, true}) {
        SCOPED_TRACE(stop_asked ? "stop asked" : "running");
        app_test::CapturedLog log("app_lib::tick_loop");
        Harness h;
        auto options = h.options();
        // The settings are read only once a stop that comes with the start has been asked.
        std::promise<void> asked;
        std::shared_future<void> asked_done = asked.get_future().share();
        options.load_settings = [asked_done]() -> settings::Settings {
            asked_done.wait();
            throw std::runtime_error("settings unreadable");
        };
        const auto run = spawn_loop(h, options, "memo");
        if (stop_asked)
            run->request_stop(StopReason::Stopped);
        asked.set_value();
        ASSERT_TRUE(run->wait_for(std::chrono::seconds(10)));
        EXPECT_THROW(std::rethrow_exception(run->failure()), std::runtime_error);
        EXPECT_TRUE(log.contains("tick loop failed: settings unreadable"));
        if (stop_asked) {
            EXPECT_TRUE(h.app.events().empty());
            EXPECT_TRUE(h.app.tracking_calls().empty());
        } else {
            const auto ended = h.app.events_named("tracking-ended");
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_EQ(ended[0].payload, (nlohmann::json{{"reason", "error"}, {"idleMinutes", 0}}));
            EXPECT_EQ(h.app.tracking_calls(), std::vector<bool>{false});
        }
        EXPECT_EQ(h.capture->call_count(), 0u);  // no engine, no slot
    }
}

// A failure inside the stop branch keeps the blocks, but the stopping command owns the end:
// no "tracking-ended", and the tray is reset once, by stop_tracking.
TEST(TickLoopTest, AFailureWhileStoppingKeepsTheBlockAndLeavesTheEndToTheStop) {
    app_test::CapturedLog log("app_lib::tick_loop");
    Harness h;
    ASSERT_TRUE(h.start(kDemoPlainContract));
    ASSERT_TRUE(h.app.wait_for_event("sync-status"));
    throw_on_the_next_capture(h);
    ASSERT_TRUE(stop_tracking(h.state, h.app));
    EXPECT_TRUE(log.contains("tick loop failed: capture exploded"));
    EXPECT_TRUE(h.app.events_named("tracking-ended").empty());
    EXPECT_EQ(h.app.tracking_calls(), (std::vector<bool>{true, false}));
    const auto calls = h.capture->calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(eventually([&] { return h.pending() == 1; }));  // written, left to the sync loop
}

TEST(TickLoopTest, WithoutAnIdleSourceEachQuorvelWarnsOnceThatIdlenessIsNotDetected) {
    const std::string warning =
        "idleness cannot be detected on this desktop (it reports no idle time); this quorvel "
        "will not end by itself while you are away";
    app_test::CapturedLog log("app_lib::tick_loop");
    Harness h;
    ASSERT_TRUE(h.start(kDemoPlainContract));
    ASSERT_TRUE(h.app.wait_for_event("sync-status", 3));
    EXPECT_FALSE(log.contains(warning));  // the source answers
    ASSERT_TRUE(stop_tracking(h.state, h.app));

    h.input->set_detects_idleness(false);
    for (int quorvel = 0; quorvel < 2; ++quorvel) {
        const std::size_t ticks = h.app.events_named("sync-status").size();
        ASSERT_TRUE(h.start(kDemoPlainContract));
        ASSERT_TRUE(h.app.wait_for_event("sync-status", ticks + 3));
        ASSERT_TRUE(stop_tracking(h.state, h.app));
        const auto lines = log.lines();
        EXPECT_EQ(std::count_if(
                      lines.begin(), lines.end(),
                      [&](const std::string& l) { return l.find(warning) != std::string::npos; }),
                  quorvel + 1);
    }
}

TEST(TickLoopTest, IdlenessEndsTheQuorvelAndItsRunLeavesTheSlotBeforeTheViewsHear) {
    Harness h;
    h.idle_minutes = 1;
    ASSERT_TRUE(h.start(kDemoPlainContract));
    ASSERT_TRUE(h.app.wait_for_event("sync-status"));
    auto run = h.tracking_run();
    ASSERT_TRUE(run);
    // What the page asks the moment "tracking-ended" reaches it.
    std::optional<nlohmann::json> status_when_ended;
    h.app.on_emit("tracking-ended", [&] {
        status_when_ended = get_status(h.state, {{"contractId", nullptr}}).value();
    });
    h.input->set(harness::at("2026-03-14T09:00:00Z"));
    h.clock->set(harness::at("2026-03-14T10:20:51Z"));
    ASSERT_TRUE(h.app.wait_for_event("tracking-ended"));

    EXPECT_EQ(h.app.events_named("tracking-ended")[0].payload,
              (nlohmann::json{{"reason", "idle"}, {"idleMinutes", 1}}));
    // The state's idle watcher (20 minutes) sees the last input an hour back.
    EXPECT_EQ(h.app.events_named("sync-status").back().payload.at("idleSince"),
              "2026-03-14T09:00:00Z");
    EXPECT_TRUE(run->wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(h.app.tracking_calls(), (std::vector<bool>{true, false}));
    EXPECT_EQ(h.pending(), 0u);  // the idle block was uploaded before the end
    ASSERT_TRUE(status_when_ended);
    EXPECT_EQ(status_when_ended->at("tracking"), false);
    EXPECT_FALSE(h.tracking_run());

    // The page's stop after "tracking-ended" finds nothing to stop; a new start goes at once.
    EXPECT_FALSE(stop_tracking(h.state, h.app));
    ASSERT_TRUE(h.start(kDemoPlainContract));
    EXPECT_TRUE(stop_tracking(h.state, h.app));
}

TEST(TickLoopTest, SummariesAreAskedOnlyWhenEnabledAndOnlyForBlocksWithAScreenshot) {
    struct Asked {
        std::mutex mutex;
        std::vector<std::pair<tracker_core::Uuid, tracker_core::Bytes>> calls;
    };
    auto asked = std::make_shared<Asked>();
    Harness h;
    h.spawn_summary = [asked](AppHandle&, tracker_core::Uuid, tracker_core::Uuid block,
                              tracker_core::Bytes shot, config::SupabaseConfig,
                              std::shared_ptr<tracker_core::TokenStore>,
                              std::shared_ptr<LatestCaptureStore>, std::shared_ptr<std::mutex>) {
        std::lock_guard lock(asked->mutex);
        asked->calls.emplace_back(block, std::move(shot));
    };
    auto args = Harness::start_args(kDemoPlainContract, "Writing tests", true);
    ASSERT_TRUE(start_tracking(h.state, h.app, args, h.options()));
    ASSERT_TRUE(h.app.wait_for_event("sync-status"));

    h.capture->push(tracker_core::CaptureOutcome::failed());
    h.set_time("2026-03-14T10:20:05Z");
    ASSERT_TRUE(eventually([&] { return h.app.toasts().size() == 1; }));
    h.set_time("2026-03-14T10:30:05Z");
    // The first block's summary, had it been asked for, would come before the second's.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(asked->mutex);
        return !asked->calls.empty();
    }));

    std::lock_guard lock(asked->mutex);
    ASSERT_EQ(asked->calls.size(), 1u);
    EXPECT_EQ(asked->calls[0].first, h.app.toasts()[1].block.id);
    EXPECT_EQ(asked->calls[0].second, kScreenshot);
}

// A small real WebP picture, as the portal only describes real images.
tracker_core::Bytes webp_picture() {
    const std::vector<std::uint8_t> rgba(16 * 16 * 4, 0x80);
    std::uint8_t* out = nullptr;
    const std::size_t size = WebPEncodeRGBA(rgba.data(), 16, 16, 16 * 4, 80.0f, &out);
    tracker_core::Bytes bytes(out, out + size);
    WebPFree(out);
    return bytes;
}

TEST(TickLoopTest, ThePortalsDescriptionBecomesTheCaptionOfItsCapture) {
    Harness h;
    ASSERT_EQ(setenv("PORTAL_URL", h.server.base_url().c_str(), 1), 0);
    const tracker_core::Bytes picture = webp_picture();
    h.capture->set_default(
        tracker_core::CaptureOutcome::captured(tracker_core::Capture{picture, picture, "Editor"}));
    auto args = Harness::start_args(kDemoAiContract, "Support tickets", true);
    ASSERT_TRUE(start_tracking(h.state, h.app, args, h.options()));
    ASSERT_TRUE(h.app.wait_for_event("sync-status"));

    h.set_time("2026-03-14T10:20:05Z");
    // Once for the capture, once more when its description arrived.
    ASSERT_TRUE(h.app.wait_for_event("capture-taken", 2));
    auto view = get_latest_capture(h.state);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->at("block_id"), h.app.toasts().at(0).block.id.to_string());
    ASSERT_TRUE(view->at("ai_summary").is_string()) << *view;
    EXPECT_FALSE(view->at("ai_summary").get<std::string>().empty());
    EXPECT_EQ(h.server.request_count("POST /api/tracker/summarize"), 1);
}

}  // namespace
}  // namespace app_lib
