#include "backend/contracts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "local/page_json.hpp"
#include "signed_in_state.hpp"
#include "tracker_core/model.hpp"
#include "tracker_core/supabase.hpp"

namespace app_lib {
namespace {

using nlohmann::json;
using testing::SignedInState;
namespace devserver = testing::devserver;

std::string now_date() {
    return tracker_core::utc_date(
        std::chrono::time_point_cast<tracker_core::Nanos>(std::chrono::system_clock::now()));
}

// Seconds and money per contract from the stored blocks whose start text begins with `prefix`
// (a date, or a month as YYYY-MM), at each contract's hourly rate.
struct Expected {
    std::map<std::string, std::uint32_t> secs;
    std::map<std::string, double> amount;
    std::uint32_t total_secs = 0;
    double total_amount = 0.0;
};

Expected totals_from_blocks(const json& blocks, const std::map<std::string, double>& rates,
                            const std::string& prefix) {
    Expected out;
    for (const auto& b : blocks) {
        if (!b["deleted_at"].is_null() ||
            b["block_start"].get<std::string>().rfind(prefix, 0) != 0) {
            continue;
        }
        const auto id = b["contract_id"].get<std::string>();
        const auto secs = b["tracked_secs"].get<std::uint32_t>();
        const double amount = secs / 3600.0 * rates.at(id);
        out.secs[id] += secs;
        out.amount[id] += amount;
        out.total_secs += secs;
        out.total_amount += amount;
    }
    return out;
}

class ContractsTest : public ::testing::Test {
  protected:
    SignedInState env;

    std::map<std::string, double> rates() const {
        std::map<std::string, double> out;
        for (const auto& c : env.rest_get("/rest/v1/contracts?select=id,hourly_rate"))
            out[c["id"].get<std::string>()] = c["hourly_rate"].get<double>();
        return out;
    }

    // Stores one block of the current slot (always today, and never one of the seeded slots)
    // on the given contract, as the signed-in user.
    void add_block_now(const char* contract, std::uint32_t secs) {
        tracker_core::Block block;
        block.id = tracker_core::Uuid::new_v4();
        block.contract_id = tracker_core::Uuid::parse(contract).value();
        const auto now =
            std::chrono::time_point_cast<tracker_core::Nanos>(std::chrono::system_clock::now());
        const auto whole = std::chrono::floor<tracker_core::Seconds>(now);
        block.block_start = whole - whole.time_since_epoch() % tracker_core::kBlockLength;
        block.tracked_secs = secs;
        block.screenshot_missing = true;
        const tracker_core::SupabaseClient client(env.server.base_url(),
                                                  env.server.config().publishable_key);
        const auto stored = client.upsert_row_with_conflict(
            "time_blocks", tracker_core::to_json(block), "id", env.store->stored()->access_token);
        if (!stored)
            throw std::runtime_error(stored.error().message());
    }
};

TEST_F(ContractsTest, ListContractsGivesTheActiveContractsAsStored) {
    const auto listed = list_contracts(env.state);
    ASSERT_TRUE(listed) << listed.error();

    json expected = json::array();
    for (auto row : env.rest_get("/rest/v1/contracts?select=id,title,client_name,"
                                 "weekly_limit_hours,ai_summary_enabled,status")) {
        if (row["status"] != "active")
            continue;
        row.erase("status");
        if (row["weekly_limit_hours"].is_number())
            row["weekly_limit_hours"] = row["weekly_limit_hours"].get<double>();
        expected.push_back(row);
    }
    EXPECT_EQ(json(*listed), expected);

    ASSERT_EQ(listed->size(), 3u);
    std::map<std::string, json> by_id;
    for (const auto& c : *listed)
        by_id[c["id"].get<std::string>()] = c;
    EXPECT_EQ(by_id.count(devserver::kDemoInactiveContract), 0u);
    EXPECT_EQ(by_id[devserver::kDemoLimitedContract]["weekly_limit_hours"], 40.0);
    EXPECT_EQ(by_id[devserver::kDemoLimitedContract]["title"], "Website redesign");
    EXPECT_EQ(by_id[devserver::kDemoAiContract]["ai_summary_enabled"], true);
    EXPECT_EQ(by_id[devserver::kDemoPlainContract]["ai_summary_enabled"], false);
    EXPECT_EQ(by_id[devserver::kDemoPlainContract]["client_name"], "Harbor & Pine <Ltd>");
}

TEST_F(ContractsTest, DailyReportAgreesWithTheStoredBlocks) {
    // Time on the inactive contract counts in the totals but gets no line. Both blocks share
    // one slot, within its 600 seconds.
    add_block_now(devserver::kDemoInactiveContract, 420);
    add_block_now(devserver::kDemoPlainContract, 180);
    const std::string today = now_date();

    const auto report = get_daily_report(env.state);
    ASSERT_TRUE(report) << report.error();

    const json blocks = env.server.admin_get("/__admin/time_blocks");
    const auto rate = rates();
    const Expected day = totals_from_blocks(blocks, rate, today);
    const Expected month = totals_from_blocks(blocks, rate, today.substr(0, 7));
    ASSERT_GE(day.secs.at(devserver::kDemoInactiveContract), 420u);

    EXPECT_EQ((*report)["today_total_secs"], day.total_secs);
    EXPECT_NEAR((*report)["today_total_amount"].get<double>(), day.total_amount, 1e-6);
    EXPECT_EQ((*report)["month_total_secs"], month.total_secs);
    EXPECT_NEAR((*report)["month_total_amount"].get<double>(), month.total_amount, 1e-6);

    const auto& customers = (*report)["customers"];
    ASSERT_EQ(customers.size(), 3u);
    for (const auto& line : customers) {
        const auto id = line["contract_id"].get<std::string>();
        EXPECT_NE(id, devserver::kDemoInactiveContract);
        const auto secs = day.secs.count(id) ? day.secs.at(id) : 0u;
        const auto amount = day.amount.count(id) ? day.amount.at(id) : 0.0;
        EXPECT_EQ(line["today_secs"], secs) << id;
        EXPECT_NEAR(line["today_amount"].get<double>(), amount, 1e-6) << id;
        EXPECT_TRUE(line["title"].is_string() && !line["title"].get<std::string>().empty());
    }
}

TEST_F(ContractsTest, AMalformedRowFailsTheWholeCommand) {
    const auto answer_with = [&](const char* path, const char* body) {
        env.server.add_fault(
            {{"path_prefix", path}, {"method", "GET"}, {"status", 200}, {"body", body}});
    };
    answer_with("/rest/v1/contracts",
                R"([{"id":"11111111-1111-4111-8111-111111111111"},{"title":"x"}])");
    EXPECT_EQ(list_contracts(env.state).error(), "missing id");
    answer_with("/rest/v1/contracts", R"([{"id":"not-a-uuid","title":"x"}])");
    EXPECT_EQ(list_contracts(env.state).error(), "bad id");

    // Every select is made before any row is parsed.
    answer_with("/rest/v1/contract_daily_totals", R"([{"contract_id":"nope","tracked_secs":1}])");
    EXPECT_EQ(get_daily_report(env.state).error(), "bad contract_id");
    EXPECT_EQ(env.server.request_count("GET /rest/v1/contract_monthly_totals"), 1);

    answer_with("/rest/v1/contract_monthly_totals", R"([{"tracked_secs":1}])");
    EXPECT_EQ(get_daily_report(env.state).error(), "missing contract_id");
}

TEST_F(ContractsTest, AFailedSelectEndsTheReportBeforeTheLaterSelects) {
    env.server.add_fault(
        {{"path_prefix", "/rest/v1/contract_daily_totals"}, {"status", 500}, {"body", "down"}});
    EXPECT_EQ(get_daily_report(env.state).error(), "supabase returned 500: down");
    EXPECT_EQ(env.server.request_count("GET /rest/v1/contract_monthly_totals"), 0);

    env.server.add_fault({{"path_prefix", "/rest/v1/contracts"}, {"status", 503}, {"body", "x"}});
    EXPECT_EQ(list_contracts(env.state).error(), "supabase returned 503: x");

    env.store->clear();
    EXPECT_EQ(list_contracts(env.state).error(), "not signed in");
    EXPECT_EQ(get_daily_report(env.state).error(), "not signed in");
}

TEST(ContractsEmptyAccount, NoContractsGivesEmptyListsAndZeroTotals) {
    SignedInState env({}, false);
    env.store->save(testing::pair_from(env.server.sign_in("nobody@quorvel.test")));

    const auto listed = list_contracts(env.state);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(page_json(*listed), "[]");

    const auto report = get_daily_report(env.state);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(page_json(*report),
              R"({"customers":[],"today_total_secs":0,"today_total_amount":0.0,)"
              R"("month_total_secs":0,"month_total_amount":0.0})");
}

TEST_F(ContractsTest, AnswersReachTheViewsWithTheirKeysInOrder) {
    const auto listed = list_contracts(env.state);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> texts;
    for (const auto& contract : *listed)
        texts.push_back(page_json(contract));
    EXPECT_THAT(texts,
                ::testing::Contains(std::string(
                    R"({"id":"11111111-1111-4111-8111-111111111111","title":"Website redesign",)"
                    R"("client_name":"Northwind Studio","weekly_limit_hours":40.0,)"
                    R"("ai_summary_enabled":false})")));

    // A day without any blocks: every line and total is zero, the lines in the backend's order.
    tracker_core::testing::FakeClock clock(
        tracker_core::parse_rfc3339_instant("2031-06-16T12:00:00Z").value());
    const auto report = get_daily_report(env.state, clock);
    ASSERT_TRUE(report) << report.error();
    const auto line = [](const char* id, const char* title, const char* client) {
        return std::string(R"({"contract_id":")") + id + R"(","title":")" + title +
               R"(","client_name":")" + client + R"(","today_secs":0,"today_amount":0.0})";
    };
    EXPECT_EQ(page_json(*report),
              R"({"customers":[)" +
                  line(devserver::kDemoLimitedContract, "Website redesign", "Northwind Studio") +
                  "," + line(devserver::kDemoAiContract, "Support retainer", "Bluefin Logistics") +
                  "," +
                  line(devserver::kDemoPlainContract, "Data migration", "Harbor & Pine <Ltd>") +
                  R"(],"today_total_secs":0,"today_total_amount":0.0,"month_total_secs":0,)"
                  R"("month_total_amount":0.0})");
}

TEST_F(ContractsTest, PoisonedStateIsRefused) {
    try {
        auto held = env.state->lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(list_contracts(env.state).error(), kPoisonedLock);
    EXPECT_EQ(get_daily_report(env.state).error(), kPoisonedLock);
    EXPECT_EQ(env.server.request_count("GET /rest/v1/contracts"), 0);
}

}  // namespace
}  // namespace app_lib
