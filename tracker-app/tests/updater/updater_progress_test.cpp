/*
 * Feeds chunk sizes to a ProgressReporter and compares the percentages its callback receives with
 * exact lists, then tries percent_of directly at the edges of the 64-bit range. Each test that
 * reports chunks builds its own Recorder, so no byte count carries over from one test to another.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "updater/progress.hpp"

using app_lib::updater::Percent;
using app_lib::updater::percent_of;
using app_lib::updater::ProgressReporter;

namespace {

struct Recorder {
    std::vector<Percent> values;
    // The callback holds this, so a Recorder must not be copied or moved once built. values is
    // declared first and therefore exists before the reporter that appends to it.
    ProgressReporter reporter{[this](Percent p) { values.push_back(p); }};
};

TEST(UpdaterProgress, ThousandBytesInThreeChunksReportThirtySixtyHundred) {
    Recorder r;
    for (std::uint64_t chunk : {300u, 300u, 400u})
        r.reporter.on_chunk(chunk, 1000u);
    EXPECT_EQ(r.values, (std::vector<Percent>{30u, 60u, 100u}));
}

TEST(UpdaterProgress, UnknownOrZeroTotalReportsNothing) {
    Recorder r;
    for (int i = 0; i < 5; ++i)
        r.reporter.on_chunk(400, std::nullopt);
    r.reporter.on_chunk(400, 0u);
    EXPECT_TRUE(r.values.empty());
    // Chunks without a usable total still count as received: 6 x 400 = 2400.
    EXPECT_EQ(r.reporter.received(), 2400u);
}

TEST(UpdaterProgress, EachWholePercentageOnceStartingWithTheFirstChunk) {
    Recorder r;
    // 1,000 bytes one at a time: 0 on the first byte, then every whole step up to 100.
    for (int i = 0; i < 1000; ++i)
        r.reporter.on_chunk(1, 1000u);
    ASSERT_EQ(r.values.size(), 101u);
    for (unsigned i = 0; i <= 100; ++i)
        EXPECT_EQ(r.values[i], Percent(i));
}

TEST(UpdaterProgress, MoreBytesThanAnnouncedStayAtHundred) {
    Recorder r;
    r.reporter.on_chunk(800, 1000u);
    r.reporter.on_chunk(800, 1000u);
    r.reporter.on_chunk(800, 1000u);
    // The second chunk makes 1600 of 1000 bytes, reported as 100; the third adds no second 100.
    EXPECT_EQ(r.values, (std::vector<Percent>{80u, 100u}));
}

TEST(UpdaterProgress, PercentOfHugeSizesDoesNotOverflow) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // max is odd, so max / 2 lies just below half and rounds down to 49. Multiplying the byte
    // count by 100 in 64 bits would wrap here.
    EXPECT_EQ(percent_of(max / 2, max), Percent(49u));
    EXPECT_EQ(percent_of(max - 1, max), Percent(99u));
    EXPECT_EQ(percent_of(max, max), Percent(100u));
    EXPECT_EQ(percent_of(0, max), Percent(0u));
    EXPECT_EQ(percent_of(5, std::nullopt), std::nullopt);
}

}  // namespace
