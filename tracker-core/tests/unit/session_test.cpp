#include "tracker_core/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes.hpp"
#include "tracker_core/idle.hpp"

namespace tracker_core {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testing::FakeCapture;
using testing::FakeClock;
using testing::FakeLastInput;
using testing::FakeWeeklyTotals;
using testing::sample_capture;

// An instant on 2026-03-14 (or another day of that month), UTC.
Instant utc(int h, int m, int s, std::int64_t ns = 0, unsigned day = 14) {
    const std::chrono::sys_days date{std::chrono::year{2026} / std::chrono::March /
                                     std::chrono::day{day}};
    return Instant{date} + hours{h} + minutes{m} + Seconds{s} + Nanos{ns};
}

Instant epoch_plus(std::int64_t secs, std::int64_t ns = 0) {
    return Instant{Seconds{secs}} + Nanos{ns};
}

const Uuid kContract = Uuid::parse("6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5").value();
const std::optional<std::string> kMemo = std::string("Fixing the parser");

// The invariants of every block the engine makes.
void expect_sound(const FinalizedBlock& f) {
    const Block& b = f.block;
    EXPECT_EQ(b.contract_id, kContract);
    EXPECT_EQ(b.source, BlockSource::Tracked);
    EXPECT_EQ(b.memo, kMemo);
    EXPECT_EQ(b.id.version(), 4);
    EXPECT_EQ(b.block_start, Instant{Seconds{floor_epoch_seconds(b.block_start)}});
    EXPECT_EQ(floor_epoch_seconds(b.block_start) % 600, 0);
    EXPECT_LE(b.tracked_secs, 600u);
    EXPECT_FALSE(b.screenshot_missing && b.capture_withheld);
    const bool shot = !b.screenshot_missing && !b.capture_withheld;
    EXPECT_EQ(b.screenshot_path.has_value(), shot);
    EXPECT_EQ(b.thumbnail_path.has_value(), shot);
    EXPECT_EQ(b.captured_at.has_value(), shot);
    EXPECT_EQ(f.screenshot_bytes.has_value(), shot);
    EXPECT_EQ(f.thumbnail_bytes.has_value(), shot);
    if (shot) {
        EXPECT_EQ(b.screenshot_path, screenshot_object_path(kContract, b.block_start, b.id));
        EXPECT_EQ(b.thumbnail_path, thumbnail_object_path(kContract, b.block_start, b.id));
    } else {
        EXPECT_FALSE(b.active_window_title.has_value());
    }
}

bool is_empty(const TickResult& r) {
    return !r.postponed_app && !r.finished && !r.resolved && !r.weekly_limit_reached && !r.ended;
}

class SessionEngineTest : public ::testing::Test {
  protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeLastInput> input = std::make_shared<FakeLastInput>();
    std::shared_ptr<FakeCapture> capture =
        std::make_shared<FakeCapture>(CaptureOutcome::captured(sample_capture()), clock);
    std::shared_ptr<FakeWeeklyTotals> weekly = std::make_shared<FakeWeeklyTotals>();
    std::optional<SessionEngine> engine;

    static SessionEngineConfig config(std::optional<double> limit_hours = std::nullopt,
                                      Nanos idle = kDefaultIdleThreshold) {
        return SessionEngineConfig{limit_hours, kMemo, idle};
    }

    SessionEngine& start(Instant at, SessionEngineConfig cfg = config()) {
        clock->set(at);
        input->set(at);
        engine.emplace(kContract, clock, input, capture, weekly, cfg);
        return *engine;
    }

    // A tick at t without new input.
    TickResult tick_at(Instant t) {
        clock->set(t);
        return engine->tick();
    }

    // A tick at t with input at that moment.
    TickResult tick_active(Instant t) {
        input->set(t);
        return tick_at(t);
    }

    // Ticks every `step` from `from` to `to` inclusive; with `active`, input at every tick.
    std::vector<TickResult> drive(Instant from, Instant to, Seconds step, bool active) {
        std::vector<TickResult> out;
        for (Instant t = from; t <= to; t += step) {
            out.push_back(active ? tick_active(t) : tick_at(t));
        }
        return out;
    }

    // Every block the ticks produced, finished and resolved, checked for soundness.
    static std::vector<Block> blocks_of(const std::vector<TickResult>& results) {
        std::vector<Block> out;
        for (const auto& r : results) {
            for (const auto* f : {&r.resolved, &r.finished}) {
                if (!*f)
                    continue;
                expect_sound(**f);
                out.push_back((*f)->block);
            }
        }
        return out;
    }
};

TEST_F(SessionEngineTest, FirstSlotIsAlignedAndClosedWithOneCapture) {
    start(utc(10, 5, 30));
    EXPECT_EQ(engine->open_slot(), utc(10, 0, 0));
    EXPECT_EQ(engine->started_at(), utc(10, 5, 30));

    EXPECT_TRUE(is_empty(tick_active(utc(10, 9, 59, 999'999'999))));
    EXPECT_EQ(capture->call_count(), 0u);

    const TickResult r = tick_active(utc(10, 10, 0));
    ASSERT_TRUE(r.finished);
    expect_sound(*r.finished);
    const Block& b = r.finished->block;
    EXPECT_EQ(b.block_start, utc(10, 0, 0));
    EXPECT_EQ(b.tracked_secs, 270u);
    EXPECT_EQ(b.captured_at, utc(10, 10, 0));
    EXPECT_EQ(b.active_window_title, "Editor");
    EXPECT_EQ(b.screenshot_path,
              "6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5/2026-03-14/" + b.id.to_string() + ".webp");
    EXPECT_EQ(b.thumbnail_path, "6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5/2026-03-14/" +
                                    b.id.to_string() + "-thumb.webp");
    EXPECT_EQ(r.finished->screenshot_bytes, sample_capture().screenshot_webp);
    EXPECT_EQ(r.finished->thumbnail_bytes, sample_capture().thumbnail_webp);
    EXPECT_FALSE(r.resolved || r.postponed_app || r.weekly_limit_reached || r.ended);

    ASSERT_EQ(capture->call_count(), 1u);
    EXPECT_EQ(capture->calls()[0].block_id, b.id);
    EXPECT_EQ(engine->open_slot(), utc(10, 10, 0));
    EXPECT_TRUE(engine->is_tracking());
}

struct FirstBlockCase {
    Instant started;
    Instant close_tick;
    Instant slot;
    std::uint32_t tracked;
};

TEST_F(SessionEngineTest, FirstBlockTrackedSecondsTable) {
    const FirstBlockCase cases[] = {
        {utc(10, 0, 0), utc(10, 10, 0), utc(10, 0, 0), 600},
        {utc(10, 5, 30), utc(10, 10, 0), utc(10, 0, 0), 270},
        // the fraction of the tracked span is dropped
        {utc(10, 5, 30, 500'000'000), utc(10, 10, 0), utc(10, 0, 0), 269},
        {utc(10, 9, 59, 999'999'999), utc(10, 10, 0), utc(10, 0, 0), 0},
        // a late tick still ends the span at the slot end
        {utc(10, 0, 0), utc(10, 10, 4), utc(10, 0, 0), 600},
        {utc(10, 10, 0), utc(10, 20, 0), utc(10, 10, 0), 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(format_rfc3339_z(c.started));
        start(c.started);
        EXPECT_EQ(engine->open_slot(), c.slot);
        tick_active(c.close_tick - Seconds{5});
        const TickResult r = tick_active(c.close_tick);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.finished->block.block_start, c.slot);
        EXPECT_EQ(r.finished->block.tracked_secs, c.tracked);
        // the next slot follows on at the slot end, not at the late tick
        EXPECT_EQ(engine->open_slot(), c.slot + kBlockLength);
    }
}

TEST_F(SessionEngineTest, SlotsAreContiguousWithFreshIds) {
    start(utc(10, 5, 30));
    const auto blocks = blocks_of(drive(utc(10, 5, 35), utc(11, 0, 0), Seconds{5}, true));
    ASSERT_EQ(blocks.size(), 6u);
    std::set<std::string> ids;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].block_start,
                  utc(10, 0, 0) + static_cast<std::int64_t>(i) * kBlockLength);
        EXPECT_EQ(blocks[i].tracked_secs, i == 0 ? 270u : 600u);
        ids.insert(blocks[i].id.to_string());
    }
    EXPECT_EQ(ids.size(), blocks.size());
    EXPECT_EQ(capture->call_count(), 6u);
}

TEST_F(SessionEngineTest, NegativeEpochSlotsFloorTowardsNegativeInfinity) {
    const struct {
        Instant started;
        Instant slot;
    } cases[] = {
        {epoch_plus(0, -1), epoch_plus(-600)},
        {epoch_plus(-1), epoch_plus(-600)},
        {epoch_plus(-600), epoch_plus(-600)},
        {epoch_plus(-601), epoch_plus(-1200)},
        {epoch_plus(0), epoch_plus(0)},
        {epoch_plus(599, 999'999'999), epoch_plus(0)},
        {epoch_plus(-1199, -1), epoch_plus(-1200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(floor_epoch_seconds(c.started));
        start(c.started);
        EXPECT_EQ(engine->open_slot(), c.slot);
    }

    start(epoch_plus(-1));
    const TickResult r = tick_active(epoch_plus(0));
    ASSERT_TRUE(r.finished);
    expect_sound(*r.finished);
    EXPECT_EQ(r.finished->block.block_start, epoch_plus(-600));
    EXPECT_EQ(r.finished->block.tracked_secs, 1u);
    EXPECT_NE(r.finished->block.screenshot_path->find("/1969-12-31/"), std::string::npos);
}

TEST_F(SessionEngineTest, FailedCaptureMarksScreenshotMissing) {
    capture->push(CaptureOutcome::failed());
    start(utc(10, 0, 0));
    const TickResult r = tick_active(utc(10, 10, 0));
    ASSERT_TRUE(r.finished);
    expect_sound(*r.finished);
    EXPECT_TRUE(r.finished->block.screenshot_missing);
    EXPECT_FALSE(r.finished->block.capture_withheld);
    EXPECT_FALSE(r.postponed_app);
    EXPECT_FALSE(engine->has_pending());
}

TEST_F(SessionEngineTest, MemoIsCopiedOrAbsent) {
    SessionEngineConfig cfg = config();
    cfg.memo.reset();
    start(utc(10, 0, 0), cfg);
    const TickResult r = tick_active(utc(10, 10, 0));
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(r.finished->block.memo);
}

struct GapCase {
    Instant next_tick;
    bool gap;
    std::uint32_t tracked;
};

TEST_F(SessionEngineTest, GapAfterTheSlotEndMeansSleep) {
    const GapCase cases[] = {
        {utc(10, 16, 0), true, 300},     // 6 minutes past the end
        {utc(10, 15, 0, 1), true, 300},  // 300 s and 1 ns past
        {utc(10, 15, 0), false, 480},    // exactly 300 s past
        {utc(10, 14, 59), false, 480},   // 4:59 past
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(format_rfc3339_z(c.next_tick));
        start(utc(10, 2, 0));
        const std::size_t calls_before = capture->call_count();
        EXPECT_TRUE(is_empty(tick_active(utc(10, 7, 0))));
        const TickResult r = tick_active(c.next_tick);
        ASSERT_TRUE(r.finished);
        expect_sound(*r.finished);
        EXPECT_EQ(r.finished->block.block_start, utc(10, 0, 0));
        EXPECT_EQ(r.finished->block.tracked_secs, c.tracked);
        // the picture is taken when the block is closed, later than its tracked end
        EXPECT_EQ(r.finished->block.captured_at, c.next_tick);
        EXPECT_EQ(capture->call_count(), calls_before + 1);
        EXPECT_FALSE(r.resolved);
        EXPECT_FALSE(r.weekly_limit_reached);
        if (c.gap) {
            EXPECT_EQ(r.ended, SessionEnd::Sleep);
            EXPECT_FALSE(engine->is_tracking());
            EXPECT_TRUE(is_empty(tick_active(c.next_tick + Seconds{5})));
        } else {
            EXPECT_FALSE(r.ended);
            EXPECT_EQ(engine->open_slot(), utc(10, 10, 0));
        }
    }
}

TEST_F(SessionEngineTest, GapClosesAnOverduePendingBlockWithoutRetry) {
    capture->push(CaptureOutcome::withheld("Vault"));
    start(utc(10, 5, 0));
    tick_active(utc(10, 9, 55));
    const TickResult first = tick_active(utc(10, 10, 0));
    EXPECT_EQ(first.postponed_app, "Vault");

    // The machine slept from 10:10:00 to 10:30:00.
    const TickResult r = tick_active(utc(10, 30, 0));
    EXPECT_EQ(r.ended, SessionEnd::Sleep);
    ASSERT_TRUE(r.resolved);
    expect_sound(*r.resolved);
    EXPECT_TRUE(r.resolved->block.capture_withheld);
    EXPECT_EQ(r.resolved->block.block_start, utc(10, 0, 0));
    EXPECT_EQ(r.resolved->block.tracked_secs, 300u);
    ASSERT_TRUE(r.finished);
    expect_sound(*r.finished);
    EXPECT_EQ(r.finished->block.block_start, utc(10, 10, 0));
    EXPECT_EQ(r.finished->block.tracked_secs, 0u);
    // the withheld first attempt and the closing capture; no retry
    ASSERT_EQ(capture->call_count(), 2u);
    EXPECT_EQ(capture->calls()[1].block_id, r.finished->block.id);
    EXPECT_FALSE(engine->has_pending());
}

TEST_F(SessionEngineTest, IdleCutsTheOpenSlotBackToLastActivity) {
    start(utc(10, 0, 0), config(std::nullopt, minutes{5}));
    input->set(utc(10, 2, 10));
    const auto before = drive(utc(10, 2, 15), utc(10, 7, 5), Seconds{5}, false);
    EXPECT_TRUE(blocks_of(before).empty());
    EXPECT_TRUE(is_empty(tick_at(utc(10, 7, 9, 999'999'999))));

    const TickResult r = tick_at(utc(10, 7, 10));
    EXPECT_EQ(r.ended, SessionEnd::Idle);
    ASSERT_TRUE(r.finished);
    expect_sound(*r.finished);
    EXPECT_EQ(r.finished->block.block_start, utc(10, 0, 0));
    EXPECT_EQ(r.finished->block.tracked_secs, 130u);
    EXPECT_EQ(r.finished->block.captured_at, utc(10, 7, 10));
    EXPECT_FALSE(r.resolved || r.postponed_app || r.weekly_limit_reached);
    EXPECT_FALSE(engine->is_tracking());
    EXPECT_EQ(capture->call_count(), 1u);
}

TEST_F(SessionEngineTest, IdleOpenSlotWithoutActivityYieldsNoBlock) {
    // Started 09:55, last input 10:01, threshold 20 minutes.
    start(utc(9, 55, 0));
    auto results = drive(utc(9, 55, 5), utc(10, 1, 0), Seconds{5}, true);
    const auto idle = drive(utc(10, 1, 5), utc(10, 20, 55), Seconds{5}, false);
    results.insert(results.end(), idle.begin(), idle.end());
    const auto blocks = blocks_of(results);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].tracked_secs, 300u);
    EXPECT_EQ(blocks[1].block_start, utc(10, 0, 0));
    EXPECT_EQ(blocks[1].tracked_secs, 600u);
    EXPECT_EQ(blocks[2].block_start, utc(10, 10, 0));
    EXPECT_EQ(blocks[2].tracked_secs, 600u);  // closed in full during the idle stretch

    const TickResult r = tick_at(utc(10, 21, 0));
    EXPECT_EQ(r.ended, SessionEnd::Idle);
    EXPECT_FALSE(r.finished);
    EXPECT_FALSE(engine->is_tracking());
    EXPECT_EQ(capture->call_count(), 3u);
}

TEST_F(SessionEngineTest, IdleCountsFromStartWhenInputPredatesIt) {
    start(utc(10, 5, 30));
    input->set(utc(9, 0, 0));
    const auto results = drive(utc(10, 5, 35), utc(10, 25, 25), Seconds{5}, false);
    for (const auto& r : results)
        EXPECT_FALSE(r.ended);
    const auto blocks = blocks_of(results);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].tracked_secs, 270u);
    EXPECT_EQ(blocks[1].tracked_secs, 600u);

    const TickResult r = tick_at(utc(10, 25, 30));
    EXPECT_EQ(r.ended, SessionEnd::Idle);
    EXPECT_FALSE(r.finished);  // the 10:20 slot saw no activity
}

TEST_F(SessionEngineTest, IdleForcesAPendingBlockClosedAsWithheld) {
    capture->push(CaptureOutcome::captured(sample_capture()));
    capture->push(CaptureOutcome::withheld("Vault"));
    start(utc(9, 50, 40));
    input->set(utc(9, 50, 40));
    tick_at(utc(10, 0, 0));
    const TickResult slot_end = tick_at(utc(10, 10, 0));
    EXPECT_EQ(slot_end.postponed_app, "Vault");
    ASSERT_TRUE(engine->has_pending());

    const TickResult r = tick_at(utc(10, 10, 40));  // 20 minutes without input
    EXPECT_EQ(r.ended, SessionEnd::Idle);
    ASSERT_TRUE(r.resolved);
    expect_sound(*r.resolved);
    EXPECT_TRUE(r.resolved->block.capture_withheld);
    EXPECT_EQ(r.resolved->block.block_start, utc(10, 0, 0));
    EXPECT_FALSE(r.finished);
    EXPECT_EQ(capture->call_count(), 2u);  // 10:00 slot and the withheld 10:10 attempt
    EXPECT_FALSE(engine->has_pending());
}

// Whether the capture painted parts over, and whether it was blurred, reach the block.
TEST_F(SessionEngineTest, ABlockSaysWhetherItsCaptureWasPaintedOverOrBlurred) {
    const std::pair<bool, bool> flags[] = {{true, false}, {false, true}, {false, false}};
    for (const auto& [redacted, blurred] : flags) {
        auto shot = sample_capture("Terminal");
        shot.redacted = redacted;
        shot.blurred = blurred;
        capture->push(CaptureOutcome::captured(shot));
    }
    start(utc(10, 5, 30));
    int minute = 10;
    for (const auto& [redacted, blurred] : flags) {
        const TickResult r = tick_active(utc(10, minute, 0));
        minute += 10;
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.finished->block.capture_redacted, redacted);
        EXPECT_EQ(r.finished->block.capture_blurred, blurred);
    }
}

TEST_F(SessionEngineTest, WithheldBlockIsRetriedOnceAfterTheDelay) {
    capture->push(CaptureOutcome::withheld("Password Safe"));
    capture->push(CaptureOutcome::captured(sample_capture("Terminal")));
    start(utc(10, 5, 30));

    const TickResult first = tick_active(utc(10, 10, 0));
    EXPECT_EQ(first.postponed_app, "Password Safe");
    EXPECT_FALSE(first.finished);
    EXPECT_FALSE(first.resolved);
    EXPECT_TRUE(engine->has_pending());
    EXPECT_EQ(engine->open_slot(), utc(10, 10, 0));

    EXPECT_TRUE(is_empty(tick_active(utc(10, 10, 59, 999'999'999))));
    EXPECT_EQ(capture->call_count(), 1u);

    const TickResult r = tick_active(utc(10, 11, 0));
    ASSERT_TRUE(r.resolved);
    expect_sound(*r.resolved);
    const Block& b = r.resolved->block;
    EXPECT_EQ(b.block_start, utc(10, 0, 0));
    EXPECT_EQ(b.tracked_secs, 270u);
    EXPECT_EQ(b.captured_at, utc(10, 11, 0));
    EXPECT_EQ(b.active_window_title, "Terminal");
    EXPECT_FALSE(r.finished || r.postponed_app || r.ended);

    const auto calls = capture->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].block_id, b.id);
    EXPECT_EQ(calls[1].block_id, b.id);
    EXPECT_EQ(calls[1].at, utc(10, 11, 0));
    EXPECT_FALSE(engine->has_pending());
}

TEST_F(SessionEngineTest, SecondRefusalIsFinal) {
    capture->set_default(CaptureOutcome::withheld("Vault"));
    start(utc(10, 0, 0));
    tick_active(utc(10, 10, 0));
    const TickResult r = tick_active(utc(10, 11, 0));
    ASSERT_TRUE(r.resolved);
    expect_sound(*r.resolved);
    EXPECT_TRUE(r.resolved->block.capture_withheld);
    EXPECT_FALSE(r.postponed_app);
    EXPECT_FALSE(engine->has_pending());
    drive(utc(10, 11, 5), utc(10, 19, 55), Seconds{5}, true);
    EXPECT_EQ(capture->call_count(), 2u);
}

TEST_F(SessionEngineTest, RetryOnlyInsideTheWindow) {
    const struct {
        Instant tick;
        bool retried;
    } cases[] = {
        {utc(10, 11, 0), true},
        {utc(10, 13, 0), true},      // deadline + 120 s exactly
        {utc(10, 13, 0, 1), false},  // 1 ns later
        {utc(10, 14, 0), false},     // three minutes late, after a sleep
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(format_rfc3339_z(c.tick));
        capture->push(CaptureOutcome::withheld("Vault"));
        start(utc(10, 0, 0));
        tick_active(utc(10, 10, 0));
        const std::size_t calls_before = capture->call_count();
        const TickResult r = tick_active(c.tick);
        ASSERT_TRUE(r.resolved);
        expect_sound(*r.resolved);
        EXPECT_EQ(capture->call_count(), calls_before + (c.retried ? 1 : 0));
        EXPECT_EQ(r.resolved->block.capture_withheld, !c.retried);
        if (c.retried) {
            EXPECT_EQ(r.resolved->block.captured_at, c.tick);
        }
        EXPECT_FALSE(r.ended);
    }
}

TEST_F(SessionEngineTest, CaptureTimesAreReadAfterTheGrab) {
    // Every grab takes three seconds of clock time.
    capture->set_on_capture([this] { clock->advance(Seconds{3}); });
    capture->push(CaptureOutcome::captured(sample_capture()));
    capture->push(CaptureOutcome::withheld("Vault"));
    start(utc(10, 0, 0));

    const TickResult a = tick_active(utc(10, 10, 0));
    ASSERT_TRUE(a.finished);
    EXPECT_EQ(a.finished->block.captured_at, utc(10, 10, 3));

    // The deadline counts from the end of the withheld attempt: 10:20:03 + 60 s.
    EXPECT_EQ(tick_active(utc(10, 20, 0)).postponed_app, "Vault");
    EXPECT_FALSE(tick_active(utc(10, 21, 2)).resolved);
    const TickResult r = tick_active(utc(10, 21, 3));
    ASSERT_TRUE(r.resolved);
    EXPECT_EQ(r.resolved->block.captured_at, utc(10, 21, 6));
}

TEST_F(SessionEngineTest, StopWithPendingResolvesThenFinishes) {
    capture->push(CaptureOutcome::withheld("Vault"));
    start(utc(10, 5, 30));
    tick_active(utc(10, 10, 0));
    clock->set(utc(10, 10, 30));

    const auto resolved = engine->resolve_pending();
    ASSERT_TRUE(resolved);
    expect_sound(*resolved);
    EXPECT_TRUE(resolved->block.capture_withheld);
    EXPECT_EQ(resolved->block.tracked_secs, 270u);
    EXPECT_EQ(capture->call_count(), 1u);  // its deadline had not come: no attempt

    const auto finished = engine->finish_now();
    ASSERT_TRUE(finished);
    expect_sound(*finished);
    EXPECT_EQ(finished->block.block_start, utc(10, 10, 0));
    EXPECT_EQ(finished->block.tracked_secs, 30u);
    EXPECT_EQ(finished->block.captured_at, utc(10, 10, 30));
    ASSERT_EQ(capture->call_count(), 2u);
    EXPECT_EQ(capture->calls()[1].block_id, finished->block.id);

    EXPECT_FALSE(engine->resolve_pending());
    EXPECT_FALSE(engine->finish_now());
    EXPECT_FALSE(engine->is_tracking());
    EXPECT_TRUE(is_empty(tick_active(utc(10, 20, 0))));
    EXPECT_EQ(capture->call_count(), 2u);
}

// The capture may free what it keeps between captures only once no capture is due: not
// while the slot is open, not while a withheld block waits for its retry.
TEST_F(SessionEngineTest, TheCaptureIsReleasedOnlyWhenNoCaptureIsDue) {
    capture->push(CaptureOutcome::withheld("Vault"));
    start(utc(10, 0, 0));
    drive(utc(10, 0, 5), utc(10, 10, 0), Seconds{5}, true);
    EXPECT_EQ(capture->release_count(), 0u);
    clock->set(utc(10, 10, 20));
    ASSERT_TRUE(engine->finish_now());
    EXPECT_EQ(capture->release_count(), 0u);  // the withheld block is still to be retried
    ASSERT_TRUE(tick_active(utc(10, 11, 0)).resolved);
    EXPECT_GE(capture->release_count(), 1u);
}

TEST_F(SessionEngineTest, IdlenessEndingTheQuorvelReleasesTheCapture) {
    start(utc(10, 0, 0), config(std::nullopt, minutes{5}));
    input->set(utc(10, 2, 10));
    drive(utc(10, 2, 15), utc(10, 7, 5), Seconds{5}, false);
    EXPECT_EQ(capture->release_count(), 0u);
    EXPECT_EQ(tick_at(utc(10, 7, 10)).ended, SessionEnd::Idle);
    EXPECT_GE(capture->release_count(), 1u);
}

TEST_F(SessionEngineTest, FinishNowLeavesThePendingBlockAlone) {
    capture->push(CaptureOutcome::withheld("Vault"));
    start(utc(10, 0, 0));
    tick_active(utc(10, 10, 0));
    clock->set(utc(10, 10, 20));
    ASSERT_TRUE(engine->finish_now());
    EXPECT_TRUE(engine->has_pending());

    // Ticks still complete it once its deadline comes.
    EXPECT_TRUE(is_empty(tick_active(utc(10, 10, 55))));
    const TickResult r = tick_active(utc(10, 11, 0));
    ASSERT_TRUE(r.resolved);
    EXPECT_FALSE(r.resolved->block.capture_withheld);
    EXPECT_EQ(r.resolved->block.block_start, utc(10, 0, 0));
}

// A capture that throws while the pending block or the open slot is being closed leaves it
// in the engine, so that the caller's next attempt still gets the block.
TEST_F(SessionEngineTest, ACaptureThatThrowsWhileClosingLeavesTheBlockInTheEngine) {
    capture->push(CaptureOutcome::withheld("Vault"));
    start(utc(10, 5, 30));
    tick_active(utc(10, 10, 0));
    clock->set(utc(10, 11, 0));  // the pending block's retry is due
    auto thrown = std::make_shared<int>(0);
    capture->set_on_capture([thrown] {
        if ((*thrown)++ < 2)
            throw std::runtime_error("grab failed");
    });

    EXPECT_THROW(engine->resolve_pending(), std::runtime_error);
    EXPECT_TRUE(engine->has_pending());
    EXPECT_THROW(engine->finish_now(), std::runtime_error);
    EXPECT_TRUE(engine->is_tracking());

    const auto resolved = engine->resolve_pending();
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->block.block_start, utc(10, 0, 0));
    EXPECT_FALSE(resolved->block.capture_withheld);
    const auto finished = engine->finish_now();
    ASSERT_TRUE(finished);
    expect_sound(*finished);
    EXPECT_EQ(finished->block.block_start, utc(10, 10, 0));
    EXPECT_EQ(finished->block.tracked_secs, 60u);
}

// A tick whose closing capture throws, after the same tick resolved the pending block, keeps
// both in the engine: the open slot as it was, and the resolved block for the next tick.
TEST_F(SessionEngineTest, ACaptureThatThrowsDuringATickLosesNoBlock) {
    const struct {
        const char* name;
        Instant last_input;     // input stops here
        bool ticked_then;       // a tick ran at that moment
        Instant failing_tick;   // the tick whose closing capture throws
        int throwing_call;      // which capture of that tick throws (0 = its first)
        bool retried;           // the pending block's second attempt ran (and was answered)
        std::uint32_t tracked;  // the closed 10:10 block
        std::optional<SessionEnd> ended;
    } cases[] = {
        {"idle", utc(10, 10, 50), true, utc(10, 11, 50), 1, true, 50, SessionEnd::Idle},
        {"gap", utc(10, 10, 30), true, utc(10, 26, 0), 0, false, 30, SessionEnd::Sleep},
        {"slot end", utc(10, 19, 55), false, utc(10, 20, 0), 0, false, 600, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture->set_on_capture({});
        capture->push(CaptureOutcome::withheld("Vault"));
        start(utc(10, 5, 30), config(std::nullopt, minutes{1}));
        ASSERT_EQ(tick_active(utc(10, 10, 0)).postponed_app, "Vault");
        input->set(c.last_input);
        if (c.ticked_then) {
            ASSERT_TRUE(is_empty(tick_at(c.last_input)));
        }

        auto calls = std::make_shared<int>(0);
        capture->set_on_capture([calls, n = c.throwing_call] {
            if ((*calls)++ == n)
                throw std::runtime_error("grab failed");
        });
        EXPECT_THROW(tick_at(c.failing_tick), std::runtime_error);
        EXPECT_EQ(engine->open_slot(), utc(10, 10, 0));
        EXPECT_TRUE(engine->has_pending());

        capture->set_on_capture({});
        const TickResult r = tick_at(c.failing_tick);
        ASSERT_TRUE(r.resolved);
        expect_sound(*r.resolved);
        EXPECT_EQ(r.resolved->block.block_start, utc(10, 0, 0));
        EXPECT_EQ(r.resolved->block.tracked_secs, 270u);
        EXPECT_EQ(r.resolved->block.capture_withheld, !c.retried);
        ASSERT_TRUE(r.finished);
        expect_sound(*r.finished);
        EXPECT_EQ(r.finished->block.block_start, utc(10, 10, 0));
        EXPECT_EQ(r.finished->block.tracked_secs, c.tracked);
        EXPECT_EQ(r.ended, c.ended);
        EXPECT_FALSE(engine->has_pending());
        EXPECT_FALSE(tick_at(c.failing_tick + Seconds{5}).resolved);
    }
}

// After such a tick, the failure path's resolve_pending and finish_now still get both blocks.
TEST_F(SessionEngineTest, TheBlockResolvedBeforeAThrowIsHandedToResolvePending) {
    capture->push(CaptureOutcome::withheld("Vault"));
    start(utc(10, 5, 30), config(std::nullopt, minutes{1}));
    tick_active(utc(10, 10, 0));
    tick_active(utc(10, 10, 50));
    auto calls = std::make_shared<int>(0);
    capture->set_on_capture([calls] {
        if ((*calls)++ == 1)
            throw std::runtime_error("grab failed");
    });
    EXPECT_THROW(tick_at(utc(10, 11, 50)), std::runtime_error);

    const auto resolved = engine->resolve_pending();
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->block.block_start, utc(10, 0, 0));
    EXPECT_FALSE(resolved->block.capture_withheld);
    EXPECT_FALSE(engine->has_pending());
    EXPECT_FALSE(engine->resolve_pending());
    const auto finished = engine->finish_now();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->block.block_start, utc(10, 10, 0));
}

TEST_F(SessionEngineTest, FinishNowRightAfterStartTracksNothing) {
    start(utc(10, 5, 30));
    const auto f = engine->finish_now();
    ASSERT_TRUE(f);
    expect_sound(*f);
    EXPECT_EQ(f->block.block_start, utc(10, 0, 0));
    EXPECT_EQ(f->block.tracked_secs, 0u);
}

TEST_F(SessionEngineTest, WeeklyLimitAtCreation) {
    const struct {
        std::optional<double> hours;
        std::uint32_t reported;
        bool tracking;
    } cases[] = {
        {10.0, 36'000, false},
        {10.0, 35'999, true},
        {0.0, 0, false},
        {0.0, 90'000, false},
        {0.5, 1'800, false},
        {0.5, 1'799, true},
        {std::nullopt, 4'000'000'000u, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        weekly->set(kContract, c.reported);
        start(utc(10, 5, 30), config(c.hours));
        EXPECT_EQ(engine->is_tracking(), c.tracking);
    }
}

TEST_F(SessionEngineTest, EngineCreatedOverTheLimitNeverProducesABlock) {
    for (const double limit : {10.0, 0.0}) {
        SCOPED_TRACE(limit);
        weekly->set(kContract, limit > 0 ? 36'000 : 0);
        start(utc(10, 5, 30), config(limit));
        EXPECT_FALSE(engine->open_slot());
        for (const auto& r : drive(utc(10, 5, 35), utc(12, 5, 30), Seconds{5}, true)) {
            EXPECT_TRUE(is_empty(r));
        }
        EXPECT_FALSE(engine->finish_now());
        EXPECT_FALSE(engine->resolve_pending());
        EXPECT_EQ(capture->call_count(), 0u);
    }
}

TEST_F(SessionEngineTest, WeeklyLimitReachedAtASlotEndIsReportedOnce) {
    weekly->set(kContract, 3'000);
    start(utc(10, 5, 30), config(1.0));
    EXPECT_TRUE(tick_active(utc(10, 10, 0)).finished);
    EXPECT_TRUE(engine->is_tracking());

    weekly->set(kContract, 3'600);  // noticed only when the next slot closes
    EXPECT_TRUE(is_empty(tick_active(utc(10, 15, 0))));
    const TickResult r = tick_active(utc(10, 20, 0));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.finished->block.block_start, utc(10, 10, 0));
    EXPECT_EQ(r.finished->block.tracked_secs, 600u);
    EXPECT_TRUE(r.weekly_limit_reached);
    EXPECT_FALSE(r.ended);
    EXPECT_FALSE(engine->is_tracking());

    for (const auto& later : drive(utc(10, 20, 5), utc(11, 0, 0), Seconds{5}, true)) {
        EXPECT_TRUE(is_empty(later));
    }
    EXPECT_EQ(capture->call_count(), 2u);
}

TEST_F(SessionEngineTest, WeeklyLimitStillResolvesThePendingBlock) {
    capture->push(CaptureOutcome::withheld("Vault"));
    weekly->set(kContract, 3'600);
    start(utc(10, 5, 30), config(2.0));
    weekly->set(kContract, 7'200);
    const TickResult at_end = tick_active(utc(10, 10, 0));
    EXPECT_EQ(at_end.postponed_app, "Vault");
    EXPECT_TRUE(at_end.weekly_limit_reached);
    EXPECT_FALSE(at_end.finished);
    EXPECT_FALSE(engine->is_tracking());

    const TickResult r = tick_active(utc(10, 11, 0));
    ASSERT_TRUE(r.resolved);
    expect_sound(*r.resolved);
    EXPECT_EQ(r.resolved->block.tracked_secs, 270u);
    EXPECT_FALSE(r.weekly_limit_reached);
    EXPECT_TRUE(is_empty(tick_active(utc(10, 11, 5))));
}

TEST(IdleWatcher, ThresholdIsInclusiveToTheNanosecond) {
    const IdleWatcher watcher{minutes{20}};
    const Instant now = utc(10, 30, 0);
    EXPECT_TRUE(watcher.observe(now - minutes{20}, now));
    EXPECT_FALSE(watcher.observe(now - minutes{20} + std::chrono::milliseconds{1}, now));
    EXPECT_FALSE(watcher.observe(now - minutes{20} + Nanos{1}, now));
    EXPECT_TRUE(watcher.observe(now - hours{3}, now));
    EXPECT_FALSE(watcher.observe(now, now));
}

}  // namespace
}  // namespace tracker_core
