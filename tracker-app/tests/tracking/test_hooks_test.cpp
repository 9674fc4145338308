/*
 * Checks how the time scale is parsed, how a scaled clock counts from its anchor, and whether the
 * environment variables take effect in this build. The first two tests pass their values in
 * directly; the last goes through the process environment and clears it afterwards.
 */
#include "tracking/test_hooks.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace app_lib::test_hooks {
namespace {

using namespace std::chrono_literals;

TEST(TestHooks, TheScaleIsAWholeFactorFromOneToAThousand) {
    struct Case {
        const char* scale;
        const char* anchor;
        std::optional<std::int64_t> factor;
        std::optional<std::int64_t> anchor_seconds;
    };
    // The scale decides whether there is a result at all, so a good anchor can't rescue an unset
    // scale. An unreadable anchor such as "x" is merely dropped and the scale kept. "6e1" is
    // refused although it would read as 60 in floating-point notation.
    const Case cases[] = {
        {"60", "1766300000", 60, 1766300000},
        {"1", nullptr, 1, std::nullopt},
        {"1000", "x", 1000, std::nullopt},
        {"1001", nullptr, std::nullopt, std::nullopt},
        {"0", nullptr, std::nullopt, std::nullopt},
        {"-5", nullptr, std::nullopt, std::nullopt},
        {"6e1", nullptr, std::nullopt, std::nullopt},
        {"", nullptr, std::nullopt, std::nullopt},
        {nullptr, "1766300000", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale ? c.scale : "(unset)");
        const auto parsed = parse_time_scale(c.scale, c.anchor);
        // Must be an ASSERT: past this point a parsed result guarantees that c.factor holds a
        // value to dereference.
        ASSERT_EQ(parsed.has_value(), c.factor.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->scale, *c.factor);
            EXPECT_EQ(parsed->anchor_seconds, c.anchor_seconds);
        }
    }
}

TEST(TestHooks, TheScaledClockRunsFasterFromItsAnchor) {
    // Ten real seconds at factor 60 read as 600. The upper bound of 660 leaves one real second for
    // the test itself to run.
    const auto anchor = tracker_core::SystemClock().now() - 10s;
    ScaledClock clock(anchor, 60);
    const auto seen = clock.now() - anchor;
    EXPECT_GE(seen, 600s);
    EXPECT_LT(seen, 660s);
}

// Only a build configured with QUORVEL_TEST_HOOKS reads the variables; any other answers the
// production clock and tick whatever the environment says.
TEST(TestHooks, TheEnvironmentCountsOnlyInATestHookBuild) {
    ::setenv("QUORVEL_TEST_TIME_SCALE", "60", 1);
    const auto day_ago = std::chrono::floor<std::chrono::seconds>(
                             tracker_core::SystemClock().now().time_since_epoch())
                             .count() -
                         86400;
    ::setenv("QUORVEL_TEST_TIME_ANCHOR", std::to_string(day_ago).c_str(), 1);
    ::setenv("QUORVEL_TEST_TICK_MS", "100", 1);
    const auto real = tracker_core::SystemClock().now();
    const auto now = clock()->now();
#ifdef QUORVEL_TEST_HOOKS_EXPECTED
    EXPECT_TRUE(enabled());
    // The anchor is one day back, so the clock reads 60 days after it, which is 59 days ahead of
    // real time. The bound of 58 leaves a day of slack.
    EXPECT_GT(now - real, std::chrono::hours(24 * 58));  // a day seen sixty times over
    EXPECT_EQ(tick_interval(), 100ms);
#else
    EXPECT_FALSE(enabled());
    EXPECT_LT(now - real, 5s);
    EXPECT_EQ(tick_interval(), 5000ms);
#endif
    ::unsetenv("QUORVEL_TEST_TIME_SCALE");
    ::unsetenv("QUORVEL_TEST_TIME_ANCHOR");
    ::unsetenv("QUORVEL_TEST_TICK_MS");
}

}  // namespace
}  // namespace app_lib::test_hooks
