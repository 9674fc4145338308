/*
 * Compares the JSON row and the storage paths built from a Block with literal text, so a changed
 * key, order, null or timestamp digit fails a test. The helpers at the top build blocks with fixed
 * ids and times; each test changes a few fields and then serializes with to_json or builds a path.
 * The row tests cover the twelve fixed keys, the optional keys after them and the timestamp
 * format. The path tests cover which UTC day a block is filed under.
 */
#include "tracker_core/model.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tracker_core {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Adds the parts as durations to midnight UTC of a day in March 2026, so utc(14, 10, 29, 58,
// 123'456'789) is 2026-03-14T10:29:58.123456789Z. Hours and minutes are not range-checked; an hour
// of 24 would run into the next day.
Instant utc(unsigned day, int h, int m, int s, std::int64_t ns = 0) {
    const std::chrono::sys_days date{std::chrono::year{2026} / std::chrono::March /
                                     std::chrono::day{day}};
    return Instant{date} + hours{h} + minutes{m} + Seconds{s} + Nanos{ns};
}

// Both ids are fixed because they appear inside the expected row text and paths; random ones would
// rule out literal comparison.
const Uuid kId = Uuid::parse("0b7e2c1a-9d3f-4e5b-8a6c-1f2e3d4c5b6a").value();
const Uuid kContract = Uuid::parse("6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5").value();

// Leaves source, window title, paths, captured_at and the flags untouched, so the tests that use
// it also pin the defaults of a new Block: "tracked", null and false in the row.
Block base_block() {
    Block b;
    b.id = kId;
    b.contract_id = kContract;
    b.block_start = utc(14, 10, 20, 0);
    b.tracked_secs = 598;
    b.memo = "Fixing the parser";
    return b;
}

Block captured_block(Instant captured_at) {
    Block b = base_block();
    // The quotes in the title make the serializer escape them; the expected text holds them as \".
    b.active_window_title = "Editor \"main.cpp\"";
    // Both paths are computed from block_start, so base_block has to set it before this line.
    b.screenshot_path = screenshot_object_path(kContract, b.block_start, kId);
    b.thumbnail_path = thumbnail_object_path(kContract, b.block_start, kId);
    b.captured_at = captured_at;
    return b;
}

// dump() without an indent gives compact text, so this one comparison covers key order, escaping,
// paths and a capture time that needs nine fraction digits.
TEST(BlockJson, CapturedBlockExactText) {
    const Block b = captured_block(utc(14, 10, 29, 58, 123'456'789));
    EXPECT_EQ(to_json(b).dump(),
              R"({"id":"0b7e2c1a-9d3f-4e5b-8a6c-1f2e3d4c5b6a",)"
              R"("contract_id":"6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5",)"
              R"("block_start":"2026-03-14T10:20:00Z","tracked_secs":598,"source":"tracked",)"
              R"("memo":"Fixing the parser","active_window_title":"Editor \"main.cpp\"",)"
              R"("screenshot_path":"6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5/2026-03-14/)"
              R"(0b7e2c1a-9d3f-4e5b-8a6c-1f2e3d4c5b6a.webp",)"
              R"("thumbnail_path":"6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5/2026-03-14/)"
              R"(0b7e2c1a-9d3f-4e5b-8a6c-1f2e3d4c5b6a-thumb.webp",)"
              R"("screenshot_missing":false,"capture_withheld":false,)"
              R"("captured_at":"2026-03-14T10:29:58.123456789Z"})");
}

// Optional fields without a value stay in the row as null and are not left out. A count of 0
// seconds is still written as a number.
TEST(BlockJson, FailedBlockExactText) {
    Block b = base_block();
    b.memo.reset();
    b.tracked_secs = 0;
    b.screenshot_missing = true;
    EXPECT_EQ(to_json(b).dump(),
              R"({"id":"0b7e2c1a-9d3f-4e5b-8a6c-1f2e3d4c5b6a",)"
              R"("contract_id":"6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5",)"
              R"("block_start":"2026-03-14T10:20:00Z","tracked_secs":0,"source":"tracked",)"
              R"("memo":null,"active_window_title":null,"screenshot_path":null,)"
              R"("thumbnail_path":null,"screenshot_missing":true,"capture_withheld":false,)"
              R"("captured_at":null})");
}

// A withheld capture is a different state from a failed one: the paths are null in both, but here
// screenshot_missing stays false and only capture_withheld is true.
TEST(BlockJson, WithheldBlockExactText) {
    Block b = base_block();
    b.tracked_secs = 600;
    b.capture_withheld = true;
    EXPECT_EQ(to_json(b).dump(),
              R"({"id":"0b7e2c1a-9d3f-4e5b-8a6c-1f2e3d4c5b6a",)"
              R"("contract_id":"6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5",)"
              R"("block_start":"2026-03-14T10:20:00Z","tracked_secs":600,"source":"tracked",)"
              R"("memo":"Fixing the parser","active_window_title":null,"screenshot_path":null,)"
              R"("thumbnail_path":null,"screenshot_missing":false,"capture_withheld":true,)"
              R"("captured_at":null})");
}

// Reads the keys in iteration order. A default nlohmann::json object sorts its keys, which would
// put active_window_title first, so this fails if the row type stops keeping insertion order.
TEST(BlockJson, KeysAreTheTwelveInOrder) {
    const auto row = to_json(base_block());
    std::vector<std::string> keys;
    for (const auto& item : row.items())
        keys.push_back(item.key());
    const std::vector<std::string> expected{"id",
                                            "contract_id",
                                            "block_start",
                                            "tracked_secs",
                                            "source",
                                            "memo",
                                            "active_window_title",
                                            "screenshot_path",
                                            "thumbnail_path",
                                            "screenshot_missing",
                                            "capture_withheld",
                                            "captured_at"};
    EXPECT_EQ(keys, expected);
}

// A screenshot with parts painted over, or blurred, says so in keys after the twelve; any
// other block keeps the twelve.
TEST(BlockJson, RedactedAndBlurredCapturesAddTheirKeysLast) {
    struct Case {
        bool redacted;
        bool blurred;
        std::vector<std::string> extra_keys;
    };
    // All four combinations of the two flags. With both set the row has 14 keys and
    // capture_redacted comes first; a flag that is false adds no key at all.
    const Case cases[] = {
        {false, false, {}},
        {true, false, {"capture_redacted"}},
        {false, true, {"capture_blurred"}},
        {true, true, {"capture_redacted", "capture_blurred"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.redacted << c.blurred);
        Block b = base_block();
        b.capture_redacted = c.redacted;
        b.capture_blurred = c.blurred;
        const auto row = to_json(b);
        // This has to stop the test on a mismatch, because std::next below steps twelve entries
        // forward and would pass the end of a shorter row.
        ASSERT_EQ(row.size(), 12u + c.extra_keys.size());
        std::vector<std::string> extra;
        for (auto it = std::next(row.begin(), 12); it != row.end(); ++it) {
            extra.push_back(it.key());
            EXPECT_EQ(it.value(), true);
        }
        EXPECT_EQ(extra, c.extra_keys);
    }
}

TEST(BlockJson, ManualSourceAndUtf8Title) {
    Block b = captured_block(utc(14, 10, 30, 0));
    b.source = BlockSource::Manual;
    // The escapes spell the UTF-8 bytes of "é" and an em dash. The space after each sequence also
    // ends the hex escape, which would otherwise take in any hex digit that follows.
    b.active_window_title = "Caf\xc3\xa9 \xe2\x80\x94 notes";
    const auto row = to_json(b);
    EXPECT_EQ(row["source"], "manual");
    EXPECT_EQ(to_text(BlockSource::Manual), "manual");
    EXPECT_EQ(to_text(BlockSource::Tracked), "tracked");
    EXPECT_NE(row.dump().find("\"Caf\xc3\xa9 \xe2\x80\x94 notes\""), std::string::npos);
}

// The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 500'000'000 ns gives .500,
// 1'000 ns gives .000001 and 1 ns gives .000000001.
TEST(BlockJson, InstantFractionRules) {
    const struct {
        std::int64_t nanos;
        const char* text;
    } cases[] = {
        {0, "2026-03-14T10:29:58Z"},
        {500'000'000, "2026-03-14T10:29:58.500Z"},
        {1'000'000, "2026-03-14T10:29:58.001Z"},
        {123'456'000, "2026-03-14T10:29:58.123456Z"},
        {1'000, "2026-03-14T10:29:58.000001Z"},
        {123'456'789, "2026-03-14T10:29:58.123456789Z"},
        {1, "2026-03-14T10:29:58.000000001Z"},
        {999'999'999, "2026-03-14T10:29:58.999999999Z"},
    };
    for (const auto& c : cases) {
        const auto row = to_json(captured_block(utc(14, 10, 29, 58, c.nanos)));
        EXPECT_EQ(row["captured_at"], c.text) << c.nanos;
        EXPECT_EQ(row["block_start"], "2026-03-14T10:20:00Z");
    }
}

// Only captured_at crosses midnight. Both objects stay in the folder of 2026-03-14 although the
// picture dates from 00:00:01 on the 15th.
TEST(BlockPaths, DatedByBlockStartNotCaptureTime) {
    // The slot began at 23:50 and the picture was taken just after midnight.
    const Instant start = utc(14, 23, 50, 0);
    Block b = base_block();
    b.block_start = start;
    b.screenshot_path = screenshot_object_path(kContract, start, kId);
    b.thumbnail_path = thumbnail_object_path(kContract, start, kId);
    b.captured_at = utc(15, 0, 0, 1);
    EXPECT_EQ(*b.screenshot_path,
              "6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5/2026-03-14/"
              "0b7e2c1a-9d3f-4e5b-8a6c-1f2e3d4c5b6a.webp");
    EXPECT_EQ(*b.thumbnail_path,
              "6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5/2026-03-14/"
              "0b7e2c1a-9d3f-4e5b-8a6c-1f2e3d4c5b6a-thumb.webp");
    const auto row = to_json(b);
    EXPECT_EQ(row["captured_at"], "2026-03-15T00:00:01Z");
    EXPECT_EQ(row["block_start"], "2026-03-14T23:50:00Z");
}

// The day must be rounded down, not towards zero: 600 seconds before the epoch is still
// 1969-12-31, while truncation would give day zero, 1970-01-01. One nanosecond before midnight
// belongs to the previous day in the same way.
TEST(BlockPaths, DateEdgesOfTheUtcDay) {
    const struct {
        Instant start;
        const char* date;
    } cases[] = {
        {utc(15, 0, 0, 0), "2026-03-15"},
        {utc(15, 0, 0, 0) - Nanos{1}, "2026-03-14"},
        {Instant{} - Seconds{600}, "1969-12-31"},
        {Instant{}, "1970-01-01"},
        {Instant{std::chrono::sys_days{std::chrono::year{2028} / std::chrono::February /
                                       std::chrono::day{29}}},
         "2028-02-29"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(screenshot_object_path(kContract, c.start, kId),
                  kContract.to_string() + "/" + c.date + "/" + kId.to_string() + ".webp");
    }
}

}  // namespace
}  // namespace tracker_core
