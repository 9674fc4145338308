// The work diary on quorvel-portal and the application read the same rows: a week of blocks
// uploaded as the demo user, the application's daily reports and weekly figure, and the diary's
// CSV day and week lines from a portal on the devserver's own database.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/contracts.hpp"
#include "backend/weekly_totals.hpp"
#include "fakes.hpp"
#include "migrated_template.hpp"
#include "portal_process.hpp"
#include "signed_in_state.hpp"
#include "tracker_core/clock.hpp"
#include "tracker_core/instant.hpp"
#include "tracker_core/model.hpp"
#include "tracker_core/supabase.hpp"

namespace app_lib {
namespace {

using nlohmann::json;
using testing::SignedInState;
namespace devserver = testing::devserver;
using tracker_core::Instant;

constexpr const char* kSecretKey = "sb_secret_diary_totals";
constexpr std::int64_t kDay = 86400;
constexpr double kLimitHours = 0.5;  // lowered so that the week passes it

std::int64_t epoch_of(Instant t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
Instant instant_of(std::int64_t epoch) {
    return Instant{std::chrono::seconds(epoch)};
}

// A devserver on a fresh migrated database whose demo limited contract has a small limit.
struct DiaryBackend {
    DiaryBackend() : migrated(quorvel_supabase_test::shared_template(QUORVEL_SUPABASE_DIR)) {
        database = migrated.fresh_database();
    }
    devserver::DevserverConfig config() const {
        devserver::DevserverConfig c;
        c.database_url = migrated.url(database);
        c.extra_args = {"--secret-key", kSecretKey};
        return c;
    }
    void sql(const std::string& statement) const {
        const auto result = migrated.psql(statement, database);
        if (result.exit_status != 0)
            throw std::runtime_error(statement + ": " + result.output);
    }
    quorvel_supabase_test::MigratedTemplate& migrated;
    std::string database;
};

// The fields of each CSV line that starts with `kind` ("day" or "week"), by its second field.
std::map<std::string, std::vector<std::string>> csv_lines(const std::string& csv,
                                                          const std::string& kind) {
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream lines(csv);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string f; std::getline(parts, f, ',');)
            fields.push_back(f);
        if (fields.size() >= 7 && fields[0] == kind)
            out[fields[1]] = fields;
    }
    return out;
}

// An amount as the CSV writes it.
std::string money(double amount) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", amount);
    return text;
}

class DiaryTotalsTest : public ::testing::Test {
  protected:
    DiaryTotalsTest() : env(backend.config()) {}

    // Stores a block as the signed-in user through the application's REST client.
    void upload(std::int64_t start, std::uint32_t secs, tracker_core::BlockSource source,
                bool deleted) {
        tracker_core::Block block;
        block.id = tracker_core::Uuid::new_v4();
        block.contract_id = tracker_core::Uuid::parse(devserver::kDemoLimitedContract).value();
        block.block_start = instant_of(start);
        block.tracked_secs = secs;
        block.source = source;
        block.memo = "Checkout flow";
        block.screenshot_missing = true;
        const tracker_core::SupabaseClient client(env.server.base_url(),
                                                  env.server.config().publishable_key);
        const auto token = env.store->stored()->access_token;
        const auto stored = client.upsert_row_with_conflict(
            "time_blocks", tracker_core::to_json(block), "id", token);
        if (!stored)
            throw std::runtime_error(stored.error().message());
        if (!deleted)
            return;
        const json patch = {{"deleted_at", tracker_core::format_rfc3339_z(instant_of(start + 60))}};
        auto res = env.server.client().Patch(
            ("/rest/v1/time_blocks?id=eq." + block.id.to_string()).c_str(),
            env.server.supabase_headers(token), patch.dump(), "application/json");
        if (!res || res->status / 100 != 2)
            throw std::runtime_error("deleting a block failed");
    }

    DiaryBackend backend;
    SignedInState env;
};

TEST_F(DiaryTotalsTest, TheDiarysDayAndWeekTotalsAreTheApplicationsFigures) {
    backend.sql("update public.contracts set weekly_limit_hours = " + std::to_string(kLimitHours) +
                " where id = '" + devserver::kDemoLimitedContract + "'");
    const std::int64_t now = epoch_of(tracker_core::SystemClock().now());
    const std::int64_t today = now / kDay * kDay;
    const std::int64_t monday = today - ((today / kDay + 3) % 7) * kDay;
    const std::int64_t slot = now / 600 * 600;

    // Each passed day of this week: an hour and a partial block from 00:00, a manual block at
    // 02:00 and, on Monday, a deleted one (so from Monday 01:00 on the week passes the limit). The
    // demo seed's slots (now less whole days, and the last twenty minutes) and anything less than
    // half an hour ago are left alone.
    const auto free_slot = [&](std::int64_t start) {
        if (start > now - 1800)
            return false;
        for (int k = 0; k <= 9; ++k)
            if (std::llabs(start - (slot - k * kDay)) < 1800)
                return false;
        return true;
    };
    std::map<std::string, std::uint32_t> uploaded;  // not deleted, by UTC date
    for (std::int64_t day = monday; day <= today; day += kDay) {
        struct Planned {
            std::int64_t offset;
            std::uint32_t secs;
            tracker_core::BlockSource source;
            bool deleted;
        };
        std::vector<Planned> plan;
        for (int i = 0; i < 6; ++i)
            plan.push_back({i * 600, 600, tracker_core::BlockSource::Tracked, false});
        plan.push_back({3600, 420, tracker_core::BlockSource::Tracked, false});
        plan.push_back({7200, 600, tracker_core::BlockSource::Manual, false});
        if (day == monday)
            plan.push_back({4200, 600, tracker_core::BlockSource::Tracked, true});
        for (const auto& p : plan) {
            if (!free_slot(day + p.offset))
                continue;
            upload(day + p.offset, p.secs, p.source, p.deleted);
            if (!p.deleted)
                uploaded[tracker_core::utc_date(instant_of(day))] += p.secs;
        }
    }

    // The application's figures: a daily report dated each day of the week, and the weekly
    // figure the popover's limit check reads.
    std::map<std::string, json> report_lines;
    for (std::int64_t day = monday; day < monday + 7 * kDay; day += kDay) {
        tracker_core::testing::FakeClock clock(instant_of(day + 12 * 3600));
        const auto report = get_daily_report(env.state, clock);
        ASSERT_TRUE(report) << report.error();
        for (const auto& line : (*report)["customers"])
            if (line["contract_id"] == devserver::kDemoLimitedContract)
                report_lines[tracker_core::utc_date(instant_of(day))] = line;
    }
    CachedWeeklyTotalsProvider weekly;
    std::mutex refresh_lock;
    const auto limited = tracker_core::Uuid::parse(devserver::kDemoLimitedContract).value();
    const tracker_core::SupabaseClient client(env.server.base_url(),
                                              env.server.config().publishable_key);
    ASSERT_TRUE(refresh_weekly_total(weekly, client, *env.store, refresh_lock, limited));
    const std::uint32_t week_secs = weekly.current_week_tracked_secs(limited);

    // The portal on the same database, trusting the devserver's tokens.
    portal_test::PortalProcess portal({{"PORTAL_DATABASE_URL", env.server.database_url()},
                                       {"SUPABASE_URL", env.server.base_url()},
                                       {"SUPABASE_SECRET_KEY", kSecretKey},
                                       {"PORTAL_LISTEN", "127.0.0.1:0"}});
    const httplib::Headers cookie = {
        {"Cookie", "quorvel_diary_session=" + env.store->stored()->access_token}};
    auto res = portal.client().Get(
        (std::string("/portal/contracts/") + devserver::kDemoLimitedContract + "/csv").c_str(),
        cookie);
    ASSERT_TRUE(res) << portal.log();
    ASSERT_EQ(res->status, 200) << res->body << portal.log();
    const auto days = csv_lines(res->body, "day");
    const auto weeks = csv_lines(res->body, "week");

    // Every day the application reports time for is a diary day with the same figures, and
    // the days the test uploaded carry at least what was uploaded.
    std::uint32_t report_sum = 0;
    double report_amount = 0.0;
    for (const auto& [date, line] : report_lines) {
        const auto secs = line["today_secs"].get<std::uint32_t>();
        report_sum += secs;
        report_amount += line["today_amount"].get<double>();
        if (secs == 0) {
            EXPECT_EQ(days.count(date), 0u) << date;
            continue;
        }
        ASSERT_EQ(days.count(date), 1u) << date << "\n" << res->body;
        EXPECT_EQ(days.at(date)[3], std::to_string(secs)) << date;
        EXPECT_EQ(days.at(date)[6], money(line["today_amount"].get<double>())) << date;
    }
    EXPECT_EQ(days.size(), static_cast<std::size_t>(std::count_if(
                               report_lines.begin(), report_lines.end(),
                               [](const auto& l) { return l.second["today_secs"] != 0; })));
    for (const auto& [date, secs] : uploaded)
        EXPECT_GE(report_lines.at(date)["today_secs"].get<std::uint32_t>(), secs) << date;

    // The week: recorded as the popover's figure and the days' sum; what lies past the limit is
    // shown but not counted.
    ASSERT_EQ(weeks.size(), 1u) << res->body;
    const auto& week = weeks.begin()->second;
    EXPECT_EQ(week[3], std::to_string(week_secs));
    EXPECT_EQ(week_secs, report_sum);
    // From Monday 01:00 on the uploads pass the lowered limit; earlier in the week there may be
    // too little past time, and then nothing lies over it.
    const auto limit_secs = static_cast<std::uint32_t>(kLimitHours * 3600);
    const std::uint32_t over = week_secs > limit_secs ? week_secs - limit_secs : 0;
    if (now - monday >= 3600) {
        EXPECT_GT(over, 0u) << "the week should pass the lowered limit";
    }
    EXPECT_EQ(week[4], std::to_string(week_secs - over));
    EXPECT_EQ(week[5], std::to_string(over));
    const double rate = env.rest_get(std::string("/rest/v1/contracts?select=hourly_rate&id=eq.") +
                                     devserver::kDemoLimitedContract)
                            .at(0)
                            .at("hourly_rate")
                            .get<double>();
    EXPECT_EQ(week[6], money(report_amount - over * rate / 3600.0));
}

}  // namespace
}  // namespace app_lib
