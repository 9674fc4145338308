#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "tracker_core/clock.hpp"

// Test-only speed-ups for the whole-process tests (kill cycles need many blocks in a few
// minutes). They read the environment only in a build configured with QUORVEL_TEST_HOOKS=ON
// (scripts/build turns it on for the test builds; scripts/package and scripts/release turn
// it off); in any other build every function here answers the production value and no
// variable is read.
namespace app_lib::test_hooks {

// The wall clock sped up: QUORVEL_TEST_TIME_SCALE=<factor> (1 to 1000) makes time run that
// much faster from QUORVEL_TEST_TIME_ANCHOR (whole seconds since the epoch; the first call's
// time when absent), so that consecutive processes share one fast timeline.
class ScaledClock final : public tracker_core::Clock {
  public:
    ScaledClock(tracker_core::Instant anchor, std::int64_t scale)
        : anchor_(anchor), scale_(scale) {}
    tracker_core::Instant now() override;

  private:
    tracker_core::Instant anchor_;
    std::int64_t scale_;
};

// The scale and anchor read from the given texts, or absent when the scale is missing or
// not a whole number from 1 to 1000 (an anchor that is not a number is ignored).
struct TimeScale {
    std::int64_t scale = 1;
    std::optional<std::int64_t> anchor_seconds;
};
std::optional<TimeScale> parse_time_scale(const char* scale, const char* anchor);

// Whether this build honours the variables at all.
bool enabled();

// The clock of the application: the system clock, or the sped-up one.
std::shared_ptr<tracker_core::Clock> clock();

// The tick loop's interval: 5 s, or QUORVEL_TEST_TICK_MS (10 to 5000) milliseconds.
std::chrono::milliseconds tick_interval();

}  // namespace app_lib::test_hooks
