/*
 * Checks how instants, UUIDs and token pairs turn into text and back, the in-memory token store,
 * and the account id read out of an access token. Most cases are tables: a loop feeds each row to
 * a function and compares the result with the text or value beside it. Parsers return either a
 * value or an error text, so the tests assert the outcome before they look at the one or the
 * other. The tests share no state and can run in any order. What they share is a small helper that
 * builds instants in one fixed month.
 */
#include "tracker_core/instant.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "fakes.hpp"
#include "tracker_core/token_pair.hpp"
#include "tracker_core/uuid.hpp"

namespace tracker_core {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Builds an instant in March 2026 from its UTC parts. The time parts are added as durations and
// not checked, so an hour of 25 would run on into the next day.
Instant utc(unsigned day, int h, int m, int s, std::int64_t ns = 0) {
    const std::chrono::sys_days date{std::chrono::year{2026} / std::chrono::March /
                                     std::chrono::day{day}};
    return Instant{date} + hours{h} + minutes{m} + Seconds{s} + Nanos{ns};
}

// The fraction is written in groups of three digits, as few groups as hold the value exactly: none
// for a whole second, .120 (not .12) for 120 ms, and nine digits for 100 ns. Before 1970 the
// fraction still counts forward from the second below, so 1.5 s before the epoch is 23:59:58.500.
TEST(InstantFormat, ZAndOffsetForms) {
    const struct {
        Instant t;
        const char* z;
    } cases[] = {
        {utc(14, 10, 20, 0), "2026-03-14T10:20:00Z"},
        {utc(14, 10, 29, 58, 500'000'000), "2026-03-14T10:29:58.500Z"},
        {utc(14, 10, 29, 58, 120'000'000), "2026-03-14T10:29:58.120Z"},
        {utc(14, 10, 29, 58, 123'456'000), "2026-03-14T10:29:58.123456Z"},
        {utc(14, 10, 29, 58, 123'456'789), "2026-03-14T10:29:58.123456789Z"},
        {utc(14, 10, 29, 58, 100), "2026-03-14T10:29:58.000000100Z"},
        {Instant{}, "1970-01-01T00:00:00Z"},
        {Instant{} - Nanos{1}, "1969-12-31T23:59:59.999999999Z"},
        {Instant{} - Seconds{1} - std::chrono::milliseconds{500}, "1969-12-31T23:59:58.500Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339_z(c.t), c.z);
        std::string offset = c.z;
        // The offset form must differ from the Z form in its ending alone, so the expected text
        // swaps the final Z for +00:00.
        offset.replace(offset.size() - 1, 1, "+00:00");
        EXPECT_EQ(format_rfc3339_offset(c.t), offset);
    }
}

// Dates and whole seconds round towards the past, also before the epoch.
TEST(InstantFormat, UtcDateAndFloorSeconds) {
    EXPECT_EQ(utc_date(utc(14, 23, 59, 59, 999'999'999)), "2026-03-14");
    EXPECT_EQ(utc_date(utc(15, 0, 0, 0)), "2026-03-15");
    EXPECT_EQ(utc_date(Instant{} - Nanos{1}), "1969-12-31");
    // One nanosecond before the epoch lies in second -1. Plain integer division would cut towards
    // zero and give 0.
    EXPECT_EQ(floor_epoch_seconds(Instant{} - Nanos{1}), -1);
    // An exact negative second must stay as it is; a floor that always subtracts one for negative
    // values would give -2 here.
    EXPECT_EQ(floor_epoch_seconds(Instant{} - Seconds{1}), -1);
    EXPECT_EQ(floor_epoch_seconds(Instant{} + Nanos{999'999'999}), 0);
    // 20526 days of 86400 s plus 37200 s for 10:20 make 1773483600; the extra nanosecond is
    // dropped.
    EXPECT_EQ(floor_epoch_seconds(utc(14, 10, 20, 0, 1)), 1'773'483'600);
}

TEST(InstantParse, RoundTripsItsOwnText) {
    for (const std::int64_t ns : {std::int64_t{0}, std::int64_t{1}, std::int64_t{500'000'000},
                                  std::int64_t{123'456'000}, std::int64_t{999'999'999}}) {
        // The second instant starts at 23:00 on 1969-12-31, so each fraction is also tried with a
        // negative count since the epoch.
        for (const Instant t : {utc(14, 10, 29, 58, ns), Instant{} - Seconds{3600} + Nanos{ns}}) {
            const auto z = parse_rfc3339_instant(format_rfc3339_z(t));
            ASSERT_TRUE(z) << z.error();
            EXPECT_EQ(*z, t);
            const auto offset = parse_rfc3339_instant(format_rfc3339_offset(t));
            ASSERT_TRUE(offset) << offset.error();
            EXPECT_EQ(*offset, t);
        }
    }
}

// The offset is subtracted from the written time, and that may change the day: 00:20 on the 15th
// at +14:00 and 23:20 on the 13th at -11:00 are both 10:20 UTC on the 14th.
TEST(InstantParse, AcceptedFormsConvertToUtc) {
    const Instant base = utc(14, 10, 20, 0);
    const struct {
        const char* text;
        Instant expected;
    } cases[] = {
        {"2026-03-14T10:20:00Z", base},
        {"2026-03-14t10:20:00z", base},
        {"2026-03-14 10:20:00Z", base},
        {"2026-03-14T10:20:00+00:00", base},
        {"2026-03-14T10:20:00-00:00", base},
        {"2026-03-14T15:50:00+05:30", base},
        {"2026-03-14T02:20:00-08:00", base},
        {"2026-03-15T00:20:00+14:00", base},
        {"2026-03-13T23:20:00-11:00", base},
        {"2026-03-14T10:20:00.5Z", base + std::chrono::milliseconds{500}},
        {"2026-03-14T10:20:00.000000001Z", base + Nanos{1}},
        // digits past the ninth are dropped
        {"2026-03-14T10:20:00.1234567899Z", base + Nanos{123'456'789}},
        {"2026-03-14T12:20:00.25+02:00", base + std::chrono::milliseconds{250}},
        {"2028-02-29T00:00:00Z",
         Instant{std::chrono::sys_days{std::chrono::year{2028} / std::chrono::February /
                                       std::chrono::day{29}}}},
        {"1969-12-31T23:59:59.999999999Z", Instant{} - Nanos{1}},
        // the last instant that 64-bit nanoseconds hold
        {"2262-04-11T23:47:16.854775807Z", Instant::max()},
        {"2262-04-11T23:47:16Z", std::chrono::floor<Seconds>(Instant::max())},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_rfc3339_instant(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        // Comparing the formatted texts loses nothing, since they carry the nanoseconds, and a
        // failure then shows two readable dates.
        EXPECT_EQ(format_rfc3339_z(*parsed), format_rfc3339_z(c.expected)) << c.text;
    }
}

// Nanoseconds in 64 bits reach from 1677-09-21T00:12:43.145224192Z to
// 2262-04-11T23:47:16.854775807Z; the ends are read exactly and anything beyond is refused
// rather than wrapped into another date.
TEST(InstantParse, TheNanosecondRangeEndsAreExactAndBeyondIsOutOfRange) {
    // The minimum is -9223372036854775808 ns, which floors to second -9223372037. That whole
    // second alone is already below the range in nanoseconds; only with its fraction of 145224192
    // ns does it fit. A parser that scales the seconds in 64 bits before adding the fraction would
    // overflow here.
    const auto lowest = parse_rfc3339_instant("1677-09-21T00:12:43.145224192Z");
    ASSERT_TRUE(lowest) << lowest.error();
    EXPECT_EQ(*lowest, Instant::min());
    // The written local time is past the maximum, but taking off the 30 minutes lands exactly on
    // it, so the range has to be judged on the UTC result.
    const auto highest = parse_rfc3339_instant("2262-04-12T00:17:16.854775807+00:30");
    ASSERT_TRUE(highest) << highest.error();
    EXPECT_EQ(*highest, Instant::max());
    // The first two are one nanosecond outside either end. The third becomes 23:48:16 UTC once its
    // offset is applied.
    const char* beyond[] = {
        "1677-09-21T00:12:43.145224191Z", "2262-04-11T23:47:16.854775808Z",
        "2262-04-11T23:47:16-00:01",  // in range before the offset is applied
        "9999-12-31T23:59:59Z",           "0000-01-01T00:00:00Z",
    };
    for (const char* text : beyond) {
        const auto parsed = parse_rfc3339_instant(text);
        ASSERT_FALSE(parsed) << text << " parsed as " << format_rfc3339_z(*parsed);
        // The wording is pinned here, so changing the parser's message breaks this test.
        EXPECT_EQ(parsed.error(), "input is out of range") << text;
    }
}

TEST(InstantParse, BadInputsAreRejectedWithAMessage) {
    const char* cases[] = {
        "",
        "2026-03-14",
        "2026-03-14T10:20:00",       // no offset
        "2026-03-14T10:20Z",         // no seconds
        "2026-03-14X10:20:00Z",      // bad separator
        "2026-3-14T10:20:00Z",       // one-digit month
        "2026-03-14T10:20:00.Z",     // empty fraction
        "2026-03-14T10:20:00Zjunk",  // trailing text
        "2026-03-14T10:20:00+0530",  // offset without colon
        "2026-03-14T10:20:00+24:00",
        "2026-03-14T10:20:00+05:60",
        "2026-02-29T10:20:00Z",  // not a leap year
        "2026-13-01T10:20:00Z",
        "2026-03-32T10:20:00Z",
        "2026-03-14T24:00:00Z",
        "2026-03-14T10:60:00Z",
        " 2026-03-14T10:20:00Z",
        "1773483600",
        // Valid dates that 64-bit nanoseconds cannot hold.
        "2262-04-11T23:47:16.854775808Z",
        "2262-04-11T23:47:17Z",
        "9999-12-31T23:59:59Z",
        "1677-09-21T00:00:00Z",
        "0000-01-01T00:00:00+05:00",
    };
    for (const char* text : cases) {
        const auto parsed = parse_rfc3339_instant(text);
        // The streamed part is evaluated only when the assertion fails, which is when there is a
        // value to dereference.
        ASSERT_FALSE(parsed) << text << " parsed as " << format_rfc3339_z(*parsed);
        EXPECT_FALSE(parsed.error().empty()) << text;
    }
}

// Byte 6 carries the version in its high half and byte 8 the variant in its top two bits (binary
// 10). With the hyphens counted, those halves are characters 14 and 19 of the text, so the latter
// can only be 8, 9, a or b.
TEST(UuidTest, NewV4HasVersionAndVariantBits) {
    std::set<std::string> seen;
    for (int i = 0; i < 256; ++i) {
        const Uuid id = Uuid::new_v4();
        EXPECT_EQ(id.version(), 4);
        EXPECT_EQ(id.bytes()[6] & 0xf0, 0x40);
        EXPECT_EQ(id.bytes()[8] & 0xc0, 0x80);
        const std::string text = id.to_string();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        seen.insert(text);
    }
    // A repeated id would leave the set smaller than the number of rounds.
    EXPECT_EQ(seen.size(), 256u);
}

TEST(UuidTest, ParsesEveryFormToTheSameLowerCaseText) {
    const std::string canonical = "6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5";
    for (const char* text :
         {"6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5", "6F1C2D3E-4B5A-4C6D-8E7F-90A1B2C3D4E5",
          "6f1c2d3e4b5a4c6d8e7f90a1b2c3d4e5", "{6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5}",
          "urn:uuid:6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5"}) {
        const auto id = Uuid::parse(text);
        ASSERT_TRUE(id) << text << ": " << id.error();
        EXPECT_EQ(id->to_string(), canonical);
    }
    EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil());
    EXPECT_FALSE(Uuid::parse(canonical)->is_nil());
    // Bytes keep the order of the text: the first pair of digits is byte 0, the last is byte 15.
    EXPECT_EQ(Uuid::parse(canonical)->bytes()[0], 0x6f);
    EXPECT_EQ(Uuid::parse(canonical)->bytes()[15], 0xe5);
}

// The row with 4b5a4-c6d has the right length and digit count, so only a check of the hyphen
// positions refuses it. An unclosed brace and a trailing space are errors too, not trimmed.
TEST(UuidTest, BadTextIsRejected) {
    for (const char* text :
         {"", "6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e", "6f1c2d3e_4b5a-4c6d-8e7f-90a1b2c3d4e5",
          "6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4eg", "6f1c2d3e-4b5a4-c6d-8e7f-90a1b2c3d4e5",
          "{6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5", "6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5 "}) {
        const auto id = Uuid::parse(text);
        ASSERT_FALSE(id) << text;
        EXPECT_FALSE(id.error().empty());
    }
}

TEST(TokenPairJson, WritesTheThreeKeysInOrder) {
    // The quote inside the refresh token shows that values are escaped when written and unescaped
    // when read back.
    const TokenPair pair{"acc.tok", "ref\"tok", utc(14, 11, 0, 0, 250'000'000)};
    EXPECT_EQ(to_json_text(pair), R"({"access_token":"acc.tok","refresh_token":"ref\"tok",)"
                                  R"("expires_at":"2026-03-14T11:00:00.250Z"})");
    const auto back = token_pair_from_json_text(to_json_text(pair));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, pair);
}

// Key order does not matter, a nested unknown value is skipped, and 12:00 at +01:00 is stored as
// 11:00 UTC.
TEST(TokenPairJson, ReadsAnyOffsetAndIgnoresUnknownKeys) {
    const auto pair = token_pair_from_json_text(
        R"({"token_type":"bearer","expires_at":"2026-03-14T12:00:00+01:00",)"
        R"("refresh_token":"r","access_token":"a","user":{"id":1}})");
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_EQ(pair->access_token, "a");
    EXPECT_EQ(pair->refresh_token, "r");
    EXPECT_EQ(pair->expires_at, utc(14, 11, 0, 0));
}

TEST(TokenPairJson, RejectsMissingOrMistypedFields) {
    for (const char* text : {
             R"({"refresh_token":"r","expires_at":"2026-03-14T11:00:00Z"})",
             R"({"access_token":"a","expires_at":"2026-03-14T11:00:00Z"})",
             R"({"access_token":"a","refresh_token":"r"})",
             R"({"access_token":1,"refresh_token":"r","expires_at":"2026-03-14T11:00:00Z"})",
             R"({"access_token":"a","refresh_token":"r","expires_at":1773486000})",
             R"({"access_token":"a","refresh_token":"r","expires_at":"tomorrow"})",
             R"(["a","r","2026-03-14T11:00:00Z"])",
             R"({"access_token":"a",)",
             "",
         }) {
        const auto pair = token_pair_from_json_text(text);
        ASSERT_FALSE(pair) << text;
        EXPECT_FALSE(pair.error().empty()) << text;
    }
    // The message has to name the missing key, not merely be non-empty.
    const auto missing = token_pair_from_json_text(R"({"access_token":"a","refresh_token":"r"})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("expires_at"), std::string::npos) << missing.error();
}

TEST(FakeTokenStore, KeepsThePairAndCountsCalls) {
    testing::FakeTokenStore store;
    EXPECT_FALSE(store.load());
    const TokenPair pair{"a", "r", utc(14, 11, 0, 0)};
    store.save(pair);
    // Saving an equal pair again still counts.
    store.save(pair);
    EXPECT_EQ(store.load(), pair);
    EXPECT_EQ(store.save_count(), 2u);
    store.clear();
    EXPECT_FALSE(store.stored());
    EXPECT_EQ(store.clear_count(), 1u);
    // The load from the empty store counts as well, while stored() does not.
    EXPECT_EQ(store.load_count(), 2u);
}

// The account of an access token is its JWT's `sub`; anything else names none.
TEST(AccessTokenAccount, IsTheSubOfAJwtPayload) {
    const auto jwt = [](const std::string& payload_json) {
        // base64url without padding of the payload; header and signature are not read.
        static const char* alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string out;
        unsigned bits = 0;
        int count = 0;
        for (const char ch : payload_json) {
            // Going through unsigned char keeps a byte above 127 from being sign-extended into the
            // bits already collected.
            const auto c = static_cast<unsigned char>(ch);
            // Old bits may fall off the top: at most four are left over from the previous byte, so
            // only the low twelve are ever read.
            bits = (bits << 8) | c;
            count += 8;
            while (count >= 6) {
                // Takes the oldest six waiting bits. For the opening brace, 0x7b, that is 011110 =
                // 30, the letter e, and the bits 11 wait for the next byte.
                out += alphabet[(bits >> (count - 6)) & 63];
                count -= 6;
            }
        }
        // Two or four bits can be left at the end; they are filled up with zeros on the right to
        // make a last character.
        if (count > 0)
            out += alphabet[(bits << (6 - count)) & 63];
        return "eyJhbGciOiJFUzI1NiJ9." + out + ".c2ln";
    };
    const std::string id = "7f4c2a1e-0b9d-4c55-9a3e-2f1d6b8c9e01";
    // An upper-case sub yields the lower-case id, so the account is compared in its normalised
    // form. A sub that is no UUID or no string gives no account, just like a token that cannot be
    // read.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {jwt(R"({"sub":")" + id + R"(","role":"authenticated"})"), id},
        {jwt(R"({"sub":"7F4C2A1E-0B9D-4C55-9A3E-2F1D6B8C9E01"})"), id},
        {jwt(R"({"sub":"not-a-uuid"})"), std::nullopt},
        {jwt(R"({"sub":42})"), std::nullopt},
        {jwt(R"({"role":"anon"})"), std::nullopt},
        {jwt("not json"), std::nullopt},
        {"opaque-random-token", std::nullopt},
        {"a.b", std::nullopt},
        {"header.!!!.sig", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [token, account] : cases)
        EXPECT_EQ(account_of_access_token(token), account) << token;
}

}  // namespace
}  // namespace tracker_core
