// The work diary's parts without a server: ISO weeks, the weekly-limit split, reading the
// database's JSON, and what the pages and the CSV show of a small week.

#include <gtest/gtest.h>

#include <regex>

#include "diary_pages.hpp"
#include "diary_render.hpp"
#include "diary_week.hpp"

namespace portal {
namespace {

using namespace std::chrono;
using nlohmann::json;

// Converting an impossible date to sys_days does not fail: day 30 of February 2027 would count on
// from the 1st and become 2 March. Dates passed here must therefore be real ones, or the
// expectations shift without notice.
sys_days ymd(int y, unsigned m, unsigned d) {
    return sys_days{year{y} / month{m} / day{d}};
}

TEST(PortalDiaryWeek, IsoWeekNamesAreReadAsTheCalendarDefinesThem) {
    struct Case {
        const char* text;
        std::optional<sys_days> monday;
    };
    // Week 1 is the week that holds January 4th. In 2026 that day is a Sunday, so the week's
    // Monday is 2025-12-29. "2027W01x" has the length of a good name with its characters in the
    // wrong places. "1969-W10" is well formed and a real week but is still refused, so the parser
    // also bounds the year from below.
    const Case cases[] = {
        {"2027-W01", ymd(2027, 1, 4)},    // January 4th is a Monday
        {"2026-W01", ymd(2025, 12, 29)},  // week 1 starts in the year before
        {"2026-W53", ymd(2026, 12, 28)},  // 2026 has 53 weeks
        {"2027-W52", ymd(2027, 12, 27)}, {"2027-W53", std::nullopt},  // 2027 has 52
        {"2027-W00", std::nullopt},      {"2027-W1", std::nullopt},  {"2027W01x", std::nullopt},
        {"2027-w01", std::nullopt},      {"27-W01-", std::nullopt},  {"", std::nullopt},
        {"1969-W10", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto week = parse_iso_week(c.text);
        // Fatal on purpose: past this line an engaged week implies an engaged expected Monday, so
        // the dereference below is valid.
        ASSERT_EQ(week.has_value(), c.monday.has_value()) << c.text;
        if (week) {
            EXPECT_EQ(week->monday, *c.monday) << c.text;
            // Round trip through the last day of the week: 2025-12-29 plus six days is 2026-01-04,
            // which must still be named "2026-W01". A week that rolled over on Sunday would fail
            // here.
            EXPECT_EQ(week_of(week->monday + days{6}).name, c.text) << "Sunday of " << c.text;
        }
    }
}

// The name's year is the year the week belongs to, not the year of the day: 2025-12-31 is a
// Wednesday of the week that starts on 2025-12-29, hence "2026-W01". Shifting must go through
// dates too, since counting down from W01 would give W00 instead of the 53rd week of 2026.
TEST(PortalDiaryWeek, TheWeekOfADayAndItsNeighbours) {
    EXPECT_EQ(week_of(ymd(2027, 1, 3)).name, "2026-W53");  // a Sunday
    EXPECT_EQ(week_of(ymd(2027, 1, 5)).name, "2027-W01");
    EXPECT_EQ(week_of(ymd(2025, 12, 31)).name, "2026-W01");
    EXPECT_EQ(shift_week(*parse_iso_week("2027-W01"), -1).name, "2026-W53");
    EXPECT_EQ(shift_week(*parse_iso_week("2026-W53"), 1).name, "2027-W01");
}

// The id is built from the start, so blocks with different starts have different ids, and the CSV
// test can spell the ids out. No thumbnail path is set, so a plain block has no picture until a
// test adds one.
DiaryBlock block(std::int64_t start, int secs, bool deleted = false) {
    DiaryBlock b;
    b.id = "b" + std::to_string(start);
    b.start = start;
    b.tracked_secs = secs;
    b.source = "tracked";
    b.deleted = deleted;
    return b;
}

TEST(PortalDiaryWeek, TimePastTheWeeklyLimitIsSplitOffInStartOrder) {
    struct Case {
        const char* name;
        std::vector<DiaryBlock> blocks;
        std::optional<double> limit;
        // Seconds over the limit, one entry per block in the order of the blocks; deleted blocks
        // keep their entry, with 0.
        std::vector<int> over;
    };
    // Limits are hours, results whole seconds. With 0.25 h, or 900 s, the first block uses 600 and
    // the second fits 300 of its 600, so 300 are over. With 0.3 h, or 1080 s, 480 of the second
    // block fit and 120 are over. The sixth of an hour has no exact binary form but must still act
    // as 600 s.
    const Case cases[] = {
        {"no limit", {block(0, 600), block(600, 600)}, std::nullopt, {0, 0}},
        {"under the limit", {block(0, 600), block(600, 600)}, 1.0, {0, 0}},
        {"exactly at the limit", {block(0, 1800), block(1800, 1800)}, 1.0, {0, 0}},
        {"a block straddles it", {block(0, 600), block(600, 600)}, 0.25, {0, 300}},
        {"all later blocks are over",
         {block(0, 600), block(600, 400), block(1200, 600)},
         1.0 / 6,
         {0, 400, 600}},
        {"a deleted block does not count towards it",
         {block(0, 600, true), block(600, 600), block(1200, 600)},
         1.0 / 6,
         {0, 0, 600}},
        {"a fraction of an hour", {block(0, 600), block(600, 600)}, 0.3, {0, 120}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(over_limit_secs(c.blocks, c.limit), c.over) << c.name;
}

// The flags are set one after another and none is cleared, so each expectation shows that the
// newest flag outranks those already set: deleted over withheld over missing over a picture that
// exists.
TEST(PortalDiaryWeek, CaptureStatesInOrderOfPrecedence) {
    DiaryBlock b = block(0, 600);
    b.thumbnail_path = "c/2027-01-04/x-thumb.webp";
    EXPECT_EQ(capture_state(b), CaptureState::Shown);
    b.missing = true;
    EXPECT_EQ(capture_state(b), CaptureState::Missing);
    b.withheld = true;
    EXPECT_EQ(capture_state(b), CaptureState::Withheld);
    b.deleted = true;
    EXPECT_EQ(capture_state(b), CaptureState::Deleted);
    // No flag is set here; the lack of a thumbnail path alone makes the state Missing.
    DiaryBlock no_picture = block(0, 600);
    EXPECT_EQ(capture_state(no_picture), CaptureState::Missing);
}

TEST(PortalDiaryWeek, TheDatabaseAnswerIsReadOrRefusedWhole) {
    // Two optionals are nested in the result. The outer one is empty when the answer has the wrong
    // shape; the inner one is empty when the answer is well formed but its contract is null, and
    // then the other keys may be absent.
    EXPECT_FALSE(parse_diary_week(json::array()));
    const auto hidden = parse_diary_week(json{{"contract", nullptr}});
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(hidden->has_value());
    // Mind the braces: a list of string-keyed pairs becomes a JSON object, and the extra pair of
    // braces around it in blocks, daily and viewers makes it an array of one object. Amounts
    // appear both as 5 and as 5.0, as a JSON number may arrive either way.
    const json good = {{"contract",
                        {{"id", "c1"},
                         {"title", "T"},
                         {"hourly_rate", 60},
                         {"weekly_limit_hours", nullptr},
                         {"own", true}}},
                       {"blocks",
                        {{{"id", "b1"},
                          {"start", 600},
                          {"tracked_secs", 300},
                          {"source", "manual"},
                          {"memo", nullptr},
                          {"deleted", true}}}},
                       {"daily", {{{"day", "2027-01-04"}, {"tracked_secs", 300}, {"amount", 5}}}},
                       {"weekly", {{"tracked_secs", 300}, {"amount", 5.0}}},
                       {"viewers", {{{"id", "v1"}, {"email", "x@y.test"}, {"accepted", true}}}}};
    const auto week = parse_diary_week(good);
    ASSERT_TRUE(week && week->has_value());
    const auto& w = **week;
    EXPECT_EQ(w.contract.hourly_rate, 60);
    EXPECT_FALSE(w.contract.weekly_limit_hours);
    ASSERT_EQ(w.blocks.size(), 1u);
    EXPECT_TRUE(w.blocks[0].deleted);
    EXPECT_FALSE(w.blocks[0].memo);
    ASSERT_EQ(w.days.size(), 1u);
    EXPECT_EQ(w.days[0].day, ymd(2027, 1, 4));
    EXPECT_EQ(w.week_secs, 300);
    ASSERT_EQ(w.viewers.size(), 1u);
    EXPECT_TRUE(w.viewers[0].accepted);
    // A block with a start that is not an integer, or a day that is no date, spoils it all.
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, json>>{{"/blocks/0/start", "600"},
                                                   {"/daily/0/day", "2027-02-30"},
                                                   {"/contract/id", 5},
                                                   {"/viewers/0/id", nullptr}}) {
        // Each round starts from a new copy of the good answer, so exactly one value is wrong and
        // the refusal can only come from that value.
        json bad = good;
        bad[json::json_pointer(key)] = value;
        EXPECT_FALSE(parse_diary_week(bad)) << key;
    }
}

// A small week: Monday 2027-01-04 10:00-10:50 with every cell state, a limit of 10 minutes.
DiaryWeek small_week() {
    // 36000 s are ten hours after midnight UTC, which gives 1799056800, the number seen in the
    // first block's id in the CSV.
    const std::int64_t monday_10 = sys_seconds{ymd(2027, 1, 4)}.time_since_epoch().count() + 36000;
    DiaryWeek w;
    // The limit is in hours: 600 / 3600.0 is ten minutes. The divisor has to be floating point, as
    // integer division would yield a limit of 0.
    w.contract = {
        "c0000000-0000-4000-8000-000000000001", "Site <b>", "Client & Co", 60, 600 / 3600.0, true};
    auto shown = block(monday_10, 600);
    shown.thumbnail_path = "c/2027-01-04/1-thumb.webp";
    shown.memo = "<script>alert(1)</script>";
    shown.window_title = "=HYPERLINK(\"x\")";
    auto withheld = block(monday_10 + 600, 600);
    withheld.withheld = true;
    withheld.memo = "plain";
    auto missing = block(monday_10 + 1200, 600);
    missing.missing = true;
    auto deleted = block(monday_10 + 1800, 600, true);
    // Starts at 10:50, which leaves the 10:40 slot empty. It has neither a thumbnail path nor a
    // flag, so its capture state comes out as Missing.
    auto over = block(monday_10 + 3000, 600);
    over.source = "manual";
    w.blocks = {shown, withheld, missing, deleted, over};
    // Set by hand, not summed from the blocks: four undeleted blocks of 600 s make 2400 s, and 40
    // minutes at 60 an hour make 40.0. These are totals before the weekly limit, so they must be
    // kept in step when a block changes.
    w.days = {{ymd(2027, 1, 4), 2400, 40.0}};
    w.week_secs = 2400;
    w.week_amount = 40.0;
    return w;
}

// Moves on by one character after each hit, so overlapping matches would be counted as well.
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(PortalDiaryRender, AWeekShowsSixCellsAnHourEveryMarkAndEscapesText) {
    DiaryWeek w = small_week();
    w.viewers = {{"v-1", "x@y.test", false}};
    // Keyed by the thumbnail path of the shown block; a different key would leave that block
    // without its picture. The ampersand in the URL checks escaping inside an attribute.
    const SignedUrls thumbs = {{"c/2027-01-04/1-thumb.webp", "http://s/sign?token=a&b"}};
    const std::string html =
        render_week_page(w, *parse_iso_week("2027-W01"), thumbs, {true, "tok"});
    EXPECT_EQ(count(html, "<li class=\"hour\">"), 1);
    // The first block uses up the whole ten minutes, so the later undeleted ones carry "over",
    // while the deleted one does not.
    EXPECT_EQ(count(html, "<li class=\"c "), 6);  // five blocks and the empty 10:40 slot
    EXPECT_EQ(count(html, "class=\"c empty\""), 1);
    EXPECT_EQ(count(html, "class=\"c shown d\""), 1);
    EXPECT_EQ(count(html, "class=\"c withheld over\""), 1);
    EXPECT_EQ(count(html, "class=\"c missing over\""), 1);
    EXPECT_EQ(count(html, "class=\"c deleted\""), 1);
    // The sum accepts either capture class for the manual block, but requires exactly one such
    // cell.
    EXPECT_EQ(count(html, "class=\"c shown manual over\"") +
                  count(html, "class=\"c missing manual over\""),
              1);
    EXPECT_NE(html.find("Capture withheld"), std::string::npos);
    EXPECT_NE(html.find("Capture deleted"), std::string::npos);
    EXPECT_NE(html.find("10 min over the limit"), std::string::npos);
    // Database text is text: no markup from a memo or title reaches the page.
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(html.find("Site &lt;b&gt;"), std::string::npos);
    EXPECT_NE(html.find("src=\"http://s/sign?token=a&amp;b\""), std::string::npos);
    EXPECT_NE(html.find("loading=\"lazy\""), std::string::npos);
    // Only the shown capture offers deletion; the delete form carries the token.
    EXPECT_EQ(count(html, " d\""), 1);
    EXPECT_NE(html.find("name=\"csrf\" value=\"tok\""), std::string::npos);
    // Recorded 40 minutes (the view); past the 10-minute limit lie 10:10, 10:20 and 10:50
    // (the deleted 10:30 counts towards nothing).
    EXPECT_NE(html.find("<dt>Recorded</dt><dd>0:40</dd>"), std::string::npos);
    EXPECT_NE(html.find("<dt>Over the limit, not counted</dt><dd>0:30</dd>"), std::string::npos);
    EXPECT_NE(html.find("<dt>Counted</dt><dd>0:10</dd>"), std::string::npos);
    // Ten counted minutes at 60 an hour, not the 40.00 that the week's own total holds.
    EXPECT_NE(html.find("<dt>Amount</dt><dd>10.00</dd>"), std::string::npos);
    // Each day of the week has its section, days without time say so.
    EXPECT_NE(html.find("x@y.test · invited, not signed in yet"), std::string::npos);
    EXPECT_NE(html.find("action=\"/portal/contracts/c0000000-0000-4000-8000-000000000001/viewers/"
                        "v-1/revoke\""),
              std::string::npos);
    EXPECT_EQ(count(html, "<section class=\"day\""), 7);
    // Monday is the only day with blocks, so the other six say this.
    EXPECT_EQ(count(html, "No time recorded."), 6);
    EXPECT_NE(html.find("href=\"/portal/contracts/c0000000-0000-4000-8000-000000000001?week="
                        "2026-W53\">Previous week"),
              std::string::npos);
}

TEST(PortalDiaryRender, AClientSeesNoDeleteOrInviteForm) {
    DiaryWeek w = small_week();
    w.contract.own = false;
    const std::string html = render_week_page(w, *parse_iso_week("2027-W01"), {}, {false, "tok"});
    EXPECT_EQ(html.find("c shown d"), std::string::npos);
    EXPECT_EQ(html.find("viewer-delete"), std::string::npos);
    // The small week has no viewers, so this covers the invite form as well as any list: the path
    // must not occur at all.
    EXPECT_EQ(html.find("/viewers"), std::string::npos);
    EXPECT_NE(html.find("read-only"), std::string::npos);
    // Without a signed URL no picture is shown, even for a capture that has one.
    EXPECT_EQ(html.find("<img loading"), std::string::npos);
}

TEST(PortalDiaryRender, TheCsvHasALinePerBlockThenTheTotalsAndDefusesFormulas) {
    const std::string csv = render_week_csv(small_week(), *parse_iso_week("2027-W01"));
    std::vector<std::string> lines;
    // Splitting relies on every record, the last one included, ending in CRLF, and on no field
    // containing one.
    for (std::size_t at = 0; at < csv.size();) {
        const auto end = csv.find("\r\n", at);
        lines.push_back(csv.substr(at, end - at));
        at = end + 2;
    }
    // One header, five blocks, one day with time and the week's total.
    ASSERT_EQ(lines.size(), 1u + 5 + 1 + 1);
    EXPECT_EQ(lines[0],
              "row,id,start_utc,tracked_secs,counted_secs,over_limit_secs,amount,source,capture,"
              "memo,window_title");
    // The title starts with an equals sign, so it gets a leading apostrophe; it also contains
    // quotes, so the field is quoted and its inner quotes doubled. The memo's markup stays as it
    // is, since HTML escaping has no place in a CSV.
    EXPECT_EQ(lines[1],
              "block,b1799056800,2027-01-04T10:00:00Z,600,600,0,10.00,tracked,shown,"
              "<script>alert(1)</script>,\"'=HYPERLINK(\"\"x\"\")\"");
    EXPECT_EQ(lines[2],
              "block,b1799057400,2027-01-04T10:10:00Z,600,0,600,0.00,tracked,withheld,plain,");
    // A deleted block still shows its 600 tracked seconds but adds to neither the counted nor the
    // over-limit column.
    EXPECT_EQ(lines[4], "block,b1799058600,2027-01-04T10:30:00Z,600,0,0,0.00,tracked,deleted,,");
    // The day's amount is the one before the limit, with the two split columns left blank. Only
    // the week line applies the split: 2400 tracked are 600 counted plus 1800 over, worth 10.00.
    EXPECT_EQ(lines[6], "day,2027-01-04,,2400,,,40.00,,,,");
    EXPECT_EQ(lines[7], "week,2027-W01,,2400,600,1800,10.00,,,,");
}

TEST(PortalDiaryRender, ContractsListAndMessagePagesEscapeTheirText) {
    ContractLine mine{{"c1", "<i>T</i>", "A&B", 50, 40.0, true}, 3600, 50};
    ContractLine shared{{"c2", "", "X", 10, std::nullopt, false}, 0, 0};
    const std::string html = render_contracts_page({mine, shared}, *parse_iso_week("2027-W01"));
    EXPECT_NE(html.find("&lt;i&gt;T&lt;/i&gt;"), std::string::npos);
    EXPECT_NE(html.find("<td>A&amp;B</td>"), std::string::npos);
    // 3600 s are shown as 1:00 and the limit of 40.0 hours as 40:00. The second contract has no
    // limit and must say "none" rather than show a zero.
    EXPECT_NE(html.find("<td>1:00</td><td>50.00</td><td>40:00</td>"), std::string::npos);
    EXPECT_NE(html.find("(untitled)</a> <span class=\"tag\">shared with you"), std::string::npos);
    EXPECT_NE(html.find("<td>none</td>"), std::string::npos);
    const std::string page = render_message_page("Not <invited>", "a & b", true);
    EXPECT_NE(page.find("<h1>Not &lt;invited&gt;</h1><p>a &amp; b</p>"), std::string::npos);
    EXPECT_NE(page.find("href=\"/portal/signin\""), std::string::npos);
}

TEST(PortalDiaryPagesUnit, TheCsrfTokenDependsOnTheSession) {
    // The same session must give the same token each time, or a form rendered earlier could not be
    // matched when it is posted.
    EXPECT_EQ(diary_csrf_token("a.b.c"), diary_csrf_token("a.b.c"));
    EXPECT_NE(diary_csrf_token("a.b.c"), diary_csrf_token("a.b.d"));
    // The match covers the whole string, so exactly 64 lower-case hex digits are required.
    EXPECT_TRUE(std::regex_match(diary_csrf_token("x"), std::regex("[0-9a-f]{64}")));
}

}  // namespace
}  // namespace portal
