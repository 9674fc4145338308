#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/contracts.hpp"
#include "backend/screen_summary.hpp"

namespace app_lib {
namespace {

using nlohmann::json;
using tracker_core::Uuid;

const char* const kA = "11111111-1111-4111-8111-111111111111";
const char* const kB = "22222222-2222-4222-8222-222222222222";

Uuid uuid(const char* text) {
    return Uuid::parse(text).value();
}

tracker_core::Instant at(const char* rfc3339) {
    return tracker_core::parse_rfc3339_instant(rfc3339).value();
}

struct TotalsCase {
    const char* name;
    const char* row;  // one row of JSON text
    std::uint32_t secs;
    double amount;
};

TEST(ParseTotalsRows, FieldRules) {
    const TotalsCase cases[] = {
        {"integer secs, float amount", R"({"contract_id":"%A","tracked_secs":3600,"amount":85.5})",
         3600, 85.5},
        {"float secs count as zero", R"({"contract_id":"%A","tracked_secs":3600.0,"amount":1})", 0,
         1.0},
        {"exponent secs count as zero", R"({"contract_id":"%A","tracked_secs":36e2})", 0, 0.0},
        {"negative secs", R"({"contract_id":"%A","tracked_secs":-5,"amount":-2.5})", 0, -2.5},
        {"string secs and amount", R"({"contract_id":"%A","tracked_secs":"60","amount":"3"})", 0,
         0.0},
        {"null values", R"({"contract_id":"%A","tracked_secs":null,"amount":null})", 0, 0.0},
        {"missing values", R"({"contract_id":"%A"})", 0, 0.0},
        {"integer amount", R"({"contract_id":"%A","tracked_secs":1,"amount":12})", 1, 12.0},
        {"low 32 bits kept", R"({"contract_id":"%A","tracked_secs":4294967306})", 10, 0.0},
        {"upper-case id accepted", R"({"contract_id":"%U","tracked_secs":7})", 7, 0.0},
    };
    for (const auto& c : cases) {
        std::string text = c.row;
        if (auto pos = text.find("%A"); pos != std::string::npos)
            text.replace(pos, 2, kA);
        if (auto pos = text.find("%U"); pos != std::string::npos)
            text.replace(pos, 2, "11111111-1111-4111-8111-11111111111F");
        const auto rows = parse_totals_rows(json::array({json::parse(text)}));
        ASSERT_TRUE(rows) << c.name << ": " << rows.error();
        ASSERT_EQ(rows->size(), 1u) << c.name;
        EXPECT_EQ(rows->front().tracked_secs, c.secs) << c.name;
        EXPECT_DOUBLE_EQ(rows->front().amount, c.amount) << c.name;
    }
    // Built in code rather than parsed: a signed but non-negative integer still counts.
    const auto built =
        parse_totals_rows(json::array({{{"contract_id", kA}, {"tracked_secs", 90}}}));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->front().tracked_secs, 90u);
}

TEST(ParseTotalsRows, FirstBadIdFailsTheWholeList) {
    const json good = {{"contract_id", kA}, {"tracked_secs", 1}};
    const struct {
        json bad;
        const char* error;
    } cases[] = {
        {json::object(), "missing contract_id"},
        {{{"contract_id", nullptr}}, "missing contract_id"},
        {{{"contract_id", 42}}, "missing contract_id"},
        {{{"contract_id", "not-a-uuid"}}, "bad contract_id"},
        {json::array(), "missing contract_id"},
    };
    for (const auto& c : cases) {
        const auto rows = parse_totals_rows(json::array({good, c.bad, {{"contract_id", "x"}}}));
        ASSERT_FALSE(rows) << c.bad;
        EXPECT_EQ(rows.error(), c.error) << c.bad;
    }
    EXPECT_TRUE(parse_totals_rows(json::array())->empty());
}

TEST(ParseContracts, SummaryDefaultsAndNumbers) {
    std::string text = R"([
        {"id":"%A","title":"T","client_name":"C","weekly_limit_hours":40,"ai_summary_enabled":true},
        {"id":"%B","weekly_limit_hours":40.5,"ai_summary_enabled":"yes","title":7},
        {"id":"%B","weekly_limit_hours":-5,"title":null,"client_name":["x"]},
        {"id":"%B","weekly_limit_hours":"40"}
    ])";
    for (std::size_t pos; (pos = text.find("%A")) != std::string::npos;)
        text.replace(pos, 2, kA);
    for (std::size_t pos; (pos = text.find("%B")) != std::string::npos;)
        text.replace(pos, 2, kB);

    const auto parsed = parse_contract_summaries(json::parse(text));
    ASSERT_TRUE(parsed) << parsed.error();
    const std::vector<ContractSummary> expected = {
        {uuid(kA), "T", "C", 40.0, true},
        {uuid(kB), "", "", 40.5, false},
        {uuid(kB), "", "", -5.0, false},
        {uuid(kB), "", "", std::nullopt, false},
    };
    EXPECT_EQ(*parsed, expected);
    EXPECT_EQ(to_json(expected[0]).dump(),
              R"({"id":"11111111-1111-4111-8111-111111111111","title":"T","client_name":"C",)"
              R"("weekly_limit_hours":40.0,"ai_summary_enabled":true})");
    EXPECT_EQ(to_json(expected[3])["weekly_limit_hours"], nullptr);
}

TEST(ParseContracts, BadOrMissingIdFailsTheWholeList) {
    const json good = {{"id", kA}, {"title", "ok"}};
    EXPECT_EQ(parse_contract_summaries(json::array({good, {{"title", "no id"}}})).error(),
              "missing id");
    EXPECT_EQ(parse_contract_summaries(json::array({good, {{"id", 5}}})).error(), "missing id");
    EXPECT_EQ(parse_contract_summaries(json::array({good, {{"id", "zzz"}}})).error(), "bad id");
    EXPECT_EQ(parse_contract_rows(json::array({{{"id", "zzz"}}, good})).error(), "bad id");
    EXPECT_EQ(parse_contract_rows(json::array({good, {{"name", "x"}}})).error(), "missing id");

    const auto rows = parse_contract_rows(json::array({good, {{"id", kB}, {"client_name", 1}}}));
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<ContractRow>{{uuid(kA), "ok", ""}, {uuid(kB), "", ""}}));
}

TEST(BuildDailyReport, FirstMatchingRowPerContractAndSumsOverAllRows) {
    const std::vector<ContractRow> contracts = {{uuid(kA), "A", "Client A"},
                                                {uuid(kB), "B", "Client B"}};
    const Uuid inactive = uuid("44444444-4444-4444-8444-444444444444");
    const std::vector<TotalsRow> today = {
        {uuid(kA), 10.5, 600}, {inactive, 1.25, 60}, {uuid(kA), 2.0, 30}};
    const std::vector<TotalsRow> month = {
        {uuid(kA), 100.0, 7200}, {inactive, 0.5, 4294967295u}, {uuid(kB), 3.0, 2}};

    const DailyReport report = build_daily_report(contracts, today, month);

    const std::vector<CustomerToday> customers = {{uuid(kA), "A", "Client A", 600, 10.5},
                                                  {uuid(kB), "B", "Client B", 0, 0.0}};
    EXPECT_EQ(report.customers, customers);
    EXPECT_EQ(report.today_total_secs, 690u);
    EXPECT_DOUBLE_EQ(report.today_total_amount, 13.75);
    EXPECT_EQ(report.month_total_secs, 7201u);  // wraps in 32 bits
    EXPECT_DOUBLE_EQ(report.month_total_amount, 103.5);

    EXPECT_EQ(to_json(build_daily_report({}, {}, {})).dump(),
              R"({"customers":[],"today_total_secs":0,"today_total_amount":0.0,)"
              R"("month_total_secs":0,"month_total_amount":0.0})");
    EXPECT_EQ(to_json(report)["customers"][0].dump(),
              R"({"contract_id":"11111111-1111-4111-8111-111111111111","title":"A",)"
              R"("client_name":"Client A","today_secs":600,"today_amount":10.5})");
}

TEST(ReportDates, UtcCalendarDateAndFirstOfMonth) {
    // 23:30 on 31 March in UTC-5 is already 1 April in UTC.
    const auto late = report_dates(at("2026-03-31T23:30:00-05:00"));
    EXPECT_EQ(late.today, "2026-04-01");
    EXPECT_EQ(late.month_start, "2026-04-01");

    const auto mid = report_dates(at("2026-12-20T21:00:00.5Z"));
    EXPECT_EQ(mid.today, "2026-12-20");
    EXPECT_EQ(mid.month_start, "2026-12-01");

    const auto leap = report_dates(at("2028-02-29T00:00:00Z"));
    EXPECT_EQ(leap.today, "2028-02-29");
    EXPECT_EQ(leap.month_start, "2028-02-01");
}

TEST(SummaryRequest, BodyKeysInOrder) {
    const Uuid block = uuid("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
    EXPECT_EQ(summary_request_body(uuid(kB), "UklGRg==", std::nullopt).dump(),
              R"({"contractId":"22222222-2222-4222-8222-222222222222","image":"UklGRg=="})");
    EXPECT_EQ(summary_request_body(uuid(kB), "UklGRg==", block).dump(),
              R"({"blockId":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa",)"
              R"("contractId":"22222222-2222-4222-8222-222222222222","image":"UklGRg=="})");
}

TEST(SummaryRequest, StandardBase64WithPadding) {
    EXPECT_EQ(base64_encode({}), "");
    EXPECT_EQ(base64_encode({'f'}), "Zg==");
    EXPECT_EQ(base64_encode({'f', 'o'}), "Zm8=");
    EXPECT_EQ(base64_encode({0xfb, 0xff, 0xbf}), "+/+/");
}

TEST(WithheldSummaryMessage, SentencePerLabel) {
    EXPECT_EQ(withheld_summary_message("an app we could not identify"),
              "The system didn't say which app is in front, so Quorvel can't check it against "
              "your exclusion list. Click the window you want described and try again.");
    EXPECT_EQ(withheld_summary_message("an app we could not check"),
              "Your settings file can't be read, so Quorvel can't check this screen against your "
              "exclusion list. Nothing is captured until that is fixed.");
    EXPECT_EQ(withheld_summary_message("1Password"),
              "1Password is on your exclusion list, so it can't be captured.");
}

}  // namespace
}  // namespace app_lib
