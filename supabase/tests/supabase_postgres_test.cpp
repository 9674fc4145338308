// The supabase/ migrations, applied unchanged to a real PostgreSQL 15 after the test-only
// stand-ins for what a Supabase project provides: the pgTAP policy tests pass, the seed loads,
// and the totals views give the devserver's numbers on the same blocks.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "devserver_process.hpp"
#include "postgres_cluster.hpp"

namespace quorvel_supabase_test {
namespace {

using nlohmann::json;

const fs::path kSupabase = QUORVEL_SUPABASE_DIR;
constexpr const char* kSeedUser = "d3e0d3e0-0000-4000-8000-000000000001";

// A cluster with the stand-ins and every migration applied.
class Migrated : public ::testing::Test {
  protected:
    void SetUp() override {
        apply(kSupabase / "tests" / "supabase_stand_ins.sql");
        for (const auto& file : migration_files(kSupabase))
            apply(file);
    }
    void apply(const fs::path& file) {
        const auto result = pg_.psql_file(file);
        ASSERT_EQ(result.exit_status, 0) << file << ":\n" << result.output;
    }
    std::string query(const std::string& sql) {
        const auto result = pg_.psql(sql);
        EXPECT_EQ(result.exit_status, 0) << sql << ":\n" << result.output;
        std::string out = result.output;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    PostgresCluster pg_;
};

// Reads pgTAP output: every planned test ran and none failed.
void expect_pgtap_passes(const CommandResult& result) {
    ASSERT_EQ(result.exit_status, 0) << result.output;
    std::istringstream lines(result.output);
    std::string line;
    int planned = -1;
    int passed = 0;
    std::vector<std::string> failed;
    while (std::getline(lines, line)) {
        if (line.rfind("1..", 0) == 0)
            planned = std::stoi(line.substr(3));
        else if (line.rfind("ok ", 0) == 0)
            ++passed;
        else if (line.rfind("not ok", 0) == 0)
            failed.push_back(line);
    }
    EXPECT_TRUE(failed.empty()) << result.output;
    EXPECT_GT(planned, 0) << result.output;
    EXPECT_EQ(passed, planned) << result.output;
}

TEST_F(Migrated, ThePolicyConstraintAndViewTestsPass) {
    expect_pgtap_passes(pg_.psql_file(kSupabase / "tests" / "policies_test.sql"));
}

TEST_F(Migrated, ThePortalFunctionTestsPass) {
    expect_pgtap_passes(pg_.psql_file(kSupabase / "tests" / "portal_functions_test.sql"));
}

TEST_F(Migrated, TheContractViewerTestsPass) {
    expect_pgtap_passes(pg_.psql_file(kSupabase / "tests" / "contract_viewers_test.sql"));
}

TEST_F(Migrated, TheSeedLoadsAndLoadsAgainWithoutDuplicates) {
    for (int i = 0; i < 2; ++i)
        apply(kSupabase / "seed.sql");
    EXPECT_EQ(query("select count(*) from auth.users"), "1");
    EXPECT_EQ(query("select string_agg(title || '/' || status, ',' order by id) from contracts"),
              "Website redesign/active,Support retainer/active,Data migration/active,"
              "Archive cleanup/inactive");
    EXPECT_EQ(query("select count(*) from time_blocks"), "5");
    // The demo user sees its totals through the views.
    EXPECT_EQ(query("set role authenticated; set request.jwt.claims to '{\"sub\":\"" +
                    std::string(kSeedUser) +
                    "\"}'; select sum(tracked_secs) from contract_monthly_totals"),
              query("select sum(tracked_secs) from time_blocks"));
}

// The Supabase tool skips, without a word, a migration file not named
// <timestamp>_<name>.sql; such a file would never reach a hosted project.
TEST(SupabaseMigrations, FilesAreNamedAsTheSupabaseToolExpects) {
    const auto files = migration_files(kSupabase);
    ASSERT_GE(files.size(), 4u);
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        // <14-digit timestamp>_<name>.sql, as the Supabase tool expects.
        ASSERT_GT(name.size(), 19u) << name;
        EXPECT_EQ(name.find_first_not_of("0123456789"), 14u) << name;
        EXPECT_EQ(name[14], '_') << name;
    }
}

// One totals row as the application reads it: seconds and amount by contract and period.
using Totals = std::map<std::tuple<std::string, std::string>, std::tuple<std::int64_t, double>>;

Totals totals_of(const json& rows, const std::string& period) {
    Totals out;
    for (const auto& row : rows) {
        EXPECT_TRUE(row.at("tracked_secs").is_number_integer()) << row.dump();
        EXPECT_TRUE(row.at("amount").is_number()) << row.dump();
        out[{row.at("contract_id").get<std::string>(), row.at(period).get<std::string>()}] = {
            row.at("tracked_secs").get<std::int64_t>(), row.at("amount").get<double>()};
    }
    return out;
}

void expect_same_totals(const Totals& devserver, const Totals& postgres, const std::string& view) {
    SCOPED_TRACE(view);
    ASSERT_EQ(devserver.size(), postgres.size());
    for (const auto& [key, value] : devserver) {
        const auto it = postgres.find(key);
        ASSERT_NE(it, postgres.end()) << std::get<0>(key) << " " << std::get<1>(key);
        EXPECT_EQ(std::get<0>(it->second), std::get<0>(value)) << std::get<1>(key);
        EXPECT_NEAR(std::get<1>(it->second), std::get<1>(value), 1e-9) << std::get<1>(key);
    }
}

// The row PostgREST would write from a JSON body: every column of time_blocks, missing keys null.
json block_row(const char* id, const char* contract, const char* start, int secs) {
    return {{"id", id},
            {"contract_id", contract},
            {"block_start", start},
            {"tracked_secs", secs},
            {"source", "tracked"},
            {"memo", "parity"},
            {"active_window_title", nullptr},
            {"screenshot_path", nullptr},
            {"thumbnail_path", nullptr},
            {"screenshot_missing", true},
            {"capture_withheld", false},
            {"captured_at", nullptr}};
}

// Seeds the devserver, adds blocks across the edges of a UTC day, an ISO week and a month and
// a deleted one, copies every block into PostgreSQL and compares the three views.
TEST_F(Migrated, TheTotalsViewsGiveTheDevserversNumbersOnTheSameBlocks) {
    apply(kSupabase / "seed.sql");
    ASSERT_EQ(query("delete from time_blocks"), "");

    quorvel_devserver_test::DevserverProcess server;
    const auto token = server.sign_in().access_token;
    struct NewBlock {
        const char* id;
        const char* contract;
        const char* start;
        int secs;
        bool deleted;
    };
    using quorvel_devserver_test::kDemoAiContract;
    using quorvel_devserver_test::kDemoLimitedContract;
    using quorvel_devserver_test::kDemoPlainContract;
    const NewBlock blocks[] = {
        // 2026-01-04 is a Sunday, 2026-01-05 the Monday after.
        {"e0000000-0000-4000-8000-000000000001", kDemoLimitedContract, "2026-01-04T23:50:00Z", 600,
         false},
        {"e0000000-0000-4000-8000-000000000002", kDemoLimitedContract, "2026-01-05T00:00:00Z", 37,
         false},
        {"e0000000-0000-4000-8000-000000000003", kDemoPlainContract, "2026-01-31T23:50:00Z", 599,
         false},
        {"e0000000-0000-4000-8000-000000000004", kDemoPlainContract, "2026-02-01T00:00:00Z", 1,
         false},
        {"e0000000-0000-4000-8000-000000000005", kDemoAiContract, "2026-02-01T00:10:00Z", 333,
         true},
        {"e0000000-0000-4000-8000-000000000006", kDemoAiContract, "2025-12-31T23:50:00Z", 451,
         false},
        {"e0000000-0000-4000-8000-000000000007", kDemoAiContract, "2026-01-01T00:00:00Z", 600,
         false},
    };
    auto headers = server.supabase_headers(token);
    headers.emplace("Prefer", "resolution=merge-duplicates,return=minimal");
    for (const auto& b : blocks) {
        const json row = block_row(b.id, b.contract, b.start, b.secs);
        auto res =
            server.client().Post("/rest/v1/time_blocks", headers, row.dump(), "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 201) << res->body;
        if (b.deleted) {
            auto patched = server.client().Patch(
                (std::string("/rest/v1/time_blocks?id=eq.") + b.id).c_str(),
                server.supabase_headers(token), R"({"deleted_at":"2026-02-02T08:00:00Z"})",
                "application/json");
            ASSERT_TRUE(patched);
            ASSERT_EQ(patched->status, 204) << patched->body;
        }
    }

    // Every block of the devserver, seeded ones included, into PostgreSQL as it is.
    const json all = server.admin_get("/__admin/time_blocks");
    ASSERT_EQ(all.size(), 5u + std::size(blocks));
    const auto copied = pg_.psql(
        "insert into time_blocks select * from json_populate_recordset(null::time_blocks, "
        "$quorvel_rows$" +
        all.dump() + "$quorvel_rows$)");
    ASSERT_EQ(copied.exit_status, 0) << copied.output;

    const std::string as_demo = "set role authenticated; set request.jwt.claims to '{\"sub\":\"" +
                                std::string(kSeedUser) + "\"}'; ";
    const std::pair<const char*, const char*> views[] = {{"contract_daily_totals", "day"},
                                                         {"contract_weekly_totals", "week"},
                                                         {"contract_monthly_totals", "month"}};
    for (const auto& [view, period] : views) {
        const std::string columns = std::string("contract_id,") + period + ",tracked_secs,amount";
        auto res =
            server.client().Get((std::string("/rest/v1/") + view + "?select=" + columns).c_str(),
                                server.supabase_headers(token));
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        const json from_devserver = json::parse(res->body);
        const std::string pg_text = query(as_demo +
                                          "select coalesce(json_agg(t), '[]') from "
                                          "(select " +
                                          columns + " from " + view + ") t");
        const json from_postgres = json::parse(pg_text);
        ASSERT_FALSE(from_devserver.empty());
        expect_same_totals(totals_of(from_devserver, period), totals_of(from_postgres, period),
                           view);
    }
}

// The devserver refuses the rows the migrations refuse, with PostgreSQL's SQLSTATE, message and
// details, and in the same order of rules (the slot trigger before the check constraints).
TEST_F(Migrated, TheDevserverRefusesBlocksAsPostgresDoes) {
    apply(kSupabase / "seed.sql");
    ASSERT_EQ(query("delete from time_blocks"), "");
    quorvel_devserver_test::DevserverProcess server;
    const auto token = server.sign_in().access_token;
    auto headers = server.supabase_headers(token);
    headers.emplace("Prefer", "resolution=merge-duplicates,return=minimal");
    using quorvel_devserver_test::kDemoLimitedContract;
    using quorvel_devserver_test::kDemoPlainContract;
    const std::string as_demo = "set role authenticated; set request.jwt.claims to '{\"sub\":\"" +
                                std::string(kSeedUser) + "\"}'; set timezone to 'UTC'; ";
    // Writes the row into PostgreSQL as the demo user, merged into a stored row of its id as
    // PostgREST's merge-duplicates does; the refusal's SQLSTATE, message and details, or
    // "stored".
    const auto pg_write = [&](const json& row) {
        std::string merge;
        for (const auto& item : row.items()) {
            if (item.key() != "id")
                merge += (merge.empty() ? "" : ", ") + item.key() + " = excluded." + item.key();
        }
        const std::string sql =
            as_demo +
            "do $quorvel$ declare d text; begin insert into time_blocks select * from "
            "json_populate_record(null::time_blocks, $quorvel_row$" +
            row.dump() + "$quorvel_row$) on conflict (id) do update set " + merge +
            "; raise notice 'stored'; exception when others then get stacked "
            "diagnostics d = pg_exception_detail; raise notice '%|%|%', sqlstate, sqlerrm, "
            "coalesce(nullif(d, ''), 'null'); end $quorvel$";
        const auto result = pg_.psql(sql);
        EXPECT_EQ(result.exit_status, 0) << result.output;
        const auto at = result.output.find("NOTICE:  ");
        if (at == std::string::npos)
            return result.output;
        const auto end = result.output.find('\n', at);
        return result.output.substr(at + 9, end == std::string::npos ? end : end - at - 9);
    };
    const auto devserver_write = [&](const json& row) -> std::string {
        auto res =
            server.client().Post("/rest/v1/time_blocks", headers, row.dump(), "application/json");
        if (!res)
            return "no answer";
        if (res->status == 201)
            return "stored";
        const json body = json::parse(res->body, nullptr, false);
        if (!body.is_object() || res->status != 400)
            return std::to_string(res->status) + " " + res->body;
        const json& details = body.value("details", json());
        return body.value("code", "") + "|" + body.value("message", "") + "|" +
               (details.is_string() ? details.get<std::string>() : "null");
    };

    const char* kSlot = "2026-01-05T09:00:00Z";
    const json first =
        block_row("f0000000-0000-4000-8000-000000000001", kDemoLimitedContract, kSlot, 400);
    ASSERT_EQ(devserver_write(first), "stored");
    ASSERT_EQ(pg_write(first), "stored");

    auto with = [&](const char* key, json value) {
        json row =
            block_row("f0000000-0000-4000-8000-000000000002", kDemoPlainContract, kSlot, 200);
        row[key] = std::move(value);
        return row;
    };
    const std::pair<const char*, json> cases[] = {
        {"the slot over 600 seconds on another contract", with("tracked_secs", 300)},
        {"above 600 seconds, met by the trigger first", with("tracked_secs", 601)},
        {"negative seconds", with("tracked_secs", -1)},
        {"off the grid", with("block_start", "2026-01-05T09:05:00Z")},
        {"an unknown source", with("source", "robot")},
        {"a screenshot in another contract's folder",
         with("screenshot_path", std::string(kDemoLimitedContract) + "/2026-01-05/a.webp")},
        {"a thumbnail climbing out of the folder",
         with("thumbnail_path", std::string(kDemoPlainContract) + "/../a.webp")},
        {"the replaced row does not count",
         block_row("f0000000-0000-4000-8000-000000000001", kDemoLimitedContract, kSlot, 600)},
    };
    for (const auto& [name, row] : cases) {
        SCOPED_TRACE(name);
        const std::string from_postgres = pg_write(row);
        EXPECT_EQ(devserver_write(row), from_postgres);
    }
}

}  // namespace
}  // namespace quorvel_supabase_test
