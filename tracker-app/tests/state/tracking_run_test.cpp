#include "state/tracking_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <stdexcept>

#include "fakes.hpp"

namespace app_lib {
namespace {

using namespace std::chrono_literals;
using tracker_core::testing::FakeClock;

tracker_core::Instant at(const char* text) {
    return tracker_core::parse_rfc3339_instant(text).value();
}

// Waits on the run's stop token only.
void until_stopped(TrackingRun::Control& control) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock hold(mutex);
    never.wait(hold, control.token(), [] { return false; });
}

TEST(StopClockTest, StandsStillFromTheFirstStopAndNeverRunsAhead) {
    auto inner = std::make_shared<FakeClock>(at("2026-03-14T10:20:00Z"));
    StopClock clock(inner);
    inner->set(at("2026-03-14T10:20:05Z"));
    EXPECT_EQ(clock.now(), at("2026-03-14T10:20:05Z"));
    clock.freeze();
    inner->set(at("2026-03-14T10:21:10Z"));
    EXPECT_EQ(clock.now(), at("2026-03-14T10:20:05Z"));
    clock.freeze();  // a second stop keeps the first moment
    EXPECT_EQ(clock.now(), at("2026-03-14T10:20:05Z"));
    inner->set(at("2026-03-14T10:20:01Z"));  // a clock set back is followed
    EXPECT_EQ(clock.now(), at("2026-03-14T10:20:01Z"));
}

// The body sees the reason and the stopped clock once it sees the token.
TEST(TrackingRunTest, TheReasonAndTheStoppedClockComeBeforeTheToken) {
    for (const StopReason reason : {StopReason::Stopped, StopReason::AppExit}) {
        auto inner = std::make_shared<FakeClock>(at("2026-03-14T10:20:05Z"));
        std::promise<std::pair<StopReason, tracker_core::Instant>> seen;
        TrackingRun run(inner, [&](TrackingRun::Control& control) {
            until_stopped(control);
            inner->set(at("2026-03-14T10:30:00Z"));  // the body takes its time afterwards
            seen.set_value({control.reason(), control.clock()->now()});
        });
        run.request_stop(reason);
        run.request_stop(reason == StopReason::Stopped ? StopReason::AppExit
                                                       : StopReason::Stopped);  // ignored
        ASSERT_TRUE(run.wait_for(10s));
        const auto [got, now] = seen.get_future().get();
        EXPECT_EQ(got, reason);
        EXPECT_EQ(now, at("2026-03-14T10:20:05Z"));
        EXPECT_FALSE(run.failure());
    }
}

TEST(TrackingRunTest, WhatEscapesTheBodyIsKeptAndTheRunStillLeavesItsSlot) {
    std::atomic<int> released{0};
    TrackingRun run(
        std::make_shared<FakeClock>(),
        [](TrackingRun::Control&) { throw std::runtime_error("exploded"); }, [&] { ++released; });
    ASSERT_TRUE(run.wait_for(10s));
    EXPECT_THROW(std::rethrow_exception(run.failure()), std::runtime_error);
    EXPECT_EQ(released.load(), 1);
}

// A run that has to finish first while a page calls: start is refused, the status reads
// tracking, a stop waits no longer than asked; once the run ends, the slot is free.
TEST(TrackingSlotTest, ARunStillEndingKeepsTheSlotUntilItHasEnded) {
    TrackingSlot slot;
    std::promise<void> finish;
    std::shared_future<void> finished = finish.get_future().share();
    auto make = [&](std::function<void()> on_release) {
        return std::make_shared<TrackingRun>(
            std::make_shared<FakeClock>(),
            [finished](TrackingRun::Control& control) {
                until_stopped(control);
                finished.wait();  // the last grab still waits
            },
            std::move(on_release));
    };
    EXPECT_FALSE(slot.stop(StopReason::Stopped, 0ms));
    ASSERT_TRUE(slot.start(make));
    const auto run = slot.current();
    ASSERT_TRUE(run);

    ASSERT_TRUE(slot.stop(StopReason::Stopped, 20ms));
    EXPECT_TRUE(slot.occupied());
    EXPECT_FALSE(slot.start(make));
    EXPECT_EQ(slot.current(), run);

    finish.set_value();
    ASSERT_TRUE(run->wait_for(10s));
    EXPECT_FALSE(slot.occupied());
    EXPECT_EQ(message(slot.stop(StopReason::Stopped, 0ms).error()), "not tracking");
}

// A run that ends by itself empties the slot before whatever it does last (telling the
// views): whoever asks then finds the slot free and can start the next run.
TEST(TrackingSlotTest, ARunThatEndsByItselfFreesTheSlotBeforeItsLastStep) {
    TrackingSlot slot;
    std::promise<bool> occupied_at_last_step;
    ASSERT_TRUE(slot.start([&](std::function<void()> on_release) {
        return std::make_shared<TrackingRun>(
            std::make_shared<FakeClock>(),
            [&](TrackingRun::Control& control) {
                control.release();
                occupied_at_last_step.set_value(slot.occupied());
            },
            std::move(on_release));
    }));
    EXPECT_FALSE(occupied_at_last_step.get_future().get());
    EXPECT_TRUE(slot.start([](std::function<void()> on_release) {
        return std::make_shared<TrackingRun>(std::make_shared<FakeClock>(), until_stopped,
                                             std::move(on_release));
    }));
    EXPECT_TRUE(slot.occupied());
}  // the slot's end stops the second run and joins both

}  // namespace
}  // namespace app_lib
