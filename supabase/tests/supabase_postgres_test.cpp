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
#include "pg_connection.hpp"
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

// Two sessions of one user write into one slot at the same time, at each isolation level. The
// second one took its snapshot before the first wrote, and its write waits for the first one's
// transaction; once that commits, the second is refused (the slot is full, or its snapshot can
// no longer be serialised) and the slot keeps only the first one's seconds. The slot is either
// new or already holds seconds from an earlier, committed block.
TEST_F(Migrated, TheSlotRuleHoldsForConcurrentWritersAtEveryIsolationLevel) {
    const std::string user = "cccccccc-0000-4000-8000-00000000000c";
    const std::string one = "c0000000-0000-4000-8000-0000000000c1";
    const std::string two = "c0000000-0000-4000-8000-0000000000c2";
    ASSERT_EQ(query("insert into auth.users (id, email) values ('" + user +
                    "', 'c@quorvel.test'); insert into contracts (id, user_id) values ('" + one +
                    "', '" + user + "'), ('" + two + "', '" + user + "')"),
              "");
    const std::string as_user =
        "set local role authenticated; set local request.jwt.claims to "
        "'{\"sub\":\"" +
        user + "\"}'; ";
    const auto insert = [](const std::string& contract, const std::string& start, int secs) {
        return "insert into public.time_blocks (id, contract_id, block_start, tracked_secs, "
               "source) values (gen_random_uuid(), '" +
               contract + "', '" + start + "', " + std::to_string(secs) + ", 'tracked')";
    };
    struct Case {
        const char* level;
        int earlier_secs;  // already stored in the slot before the race, 0 for none
        int each_secs;     // what each of the two writers adds
    };
    const Case cases[] = {
        {"read committed", 0, 400},   {"repeatable read", 0, 400},   {"serializable", 0, 400},
        {"read committed", 100, 300}, {"repeatable read", 100, 300}, {"serializable", 100, 300},
    };
    int slot_index = 0;
    for (const auto& c : cases) {
        const std::string start = "2026-01-06 " + std::to_string(10 + slot_index / 6) + ":" +
                                  std::to_string(slot_index % 6) + "0:00+00";
        ++slot_index;
        SCOPED_TRACE(std::string(c.level) + ", " + std::to_string(c.earlier_secs) +
                     " s earlier, slot " + start);
        if (c.earlier_secs > 0) {
            ASSERT_EQ(query(insert(one, start, c.earlier_secs)), "");
        }

        PgConnection first(pg_.socket_dir().string());
        PgConnection second(pg_.socket_dir().string());
        PgConnection watcher(pg_.socket_dir().string());
        const std::string begin = std::string("begin isolation level ") + c.level + "; " + as_user;
        ASSERT_TRUE(first.run(begin).ok());
        ASSERT_TRUE(second.run(begin).ok());
        // The second session's snapshot is taken now, before the first one writes.
        ASSERT_TRUE(second.run("select count(*) from public.time_blocks").ok());
        const Outcome first_write = first.run(insert(one, start, c.each_secs));
        ASSERT_TRUE(first_write.ok()) << first_write.message;
        ASSERT_TRUE(second.send(insert(two, start, c.each_secs)));

        // The second write must be waiting for the first transaction before that commits.
        const std::string waiting = "select count(*) from pg_stat_activity where pid = " +
                                    std::to_string(second.backend_pid()) +
                                    " and wait_event_type = 'Lock'";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (watcher.run(waiting).value != "1" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(watcher.run(waiting).value, "1") << "the second write never waited";

        ASSERT_TRUE(first.run("commit").ok());
        Outcome second_outcome = second.collect();
        if (second_outcome.ok())
            second_outcome = second.run("commit");
        else
            (void)second.run("rollback");
        EXPECT_TRUE(second_outcome.sqlstate == "23514" || second_outcome.sqlstate == "40001")
            << "the second writer got '" << second_outcome.sqlstate << "' "
            << second_outcome.message;
        EXPECT_EQ(
            query("select sum(tracked_secs) from time_blocks where block_start = '" + start + "'"),
            std::to_string(c.earlier_secs + c.each_secs));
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
    const auto as_user = [](const std::string& user) {
        return "set role authenticated; set request.jwt.claims to '{\"sub\":\"" + user +
               "\"}'; set timezone to 'UTC'; ";
    };
    const char* kStranger = "5e5e5e5e-0000-4000-8000-000000000005";
    ASSERT_EQ(query(std::string("insert into auth.users (id, email) values ('") + kStranger +
                    "', 'stranger@quorvel.test')"),
              "");
    const auto stranger_token = server.sign_in("stranger@quorvel.test").access_token;
    // Writes the row into PostgreSQL as the demo user (or the stranger), naming only the row's
    // keys and merged into a stored row of its id as PostgREST's merge-duplicates does; the
    // refusal's SQLSTATE, message and details, or "stored".
    const auto pg_write = [&](const json& row, bool stranger) {
        std::string merge;
        std::string columns;
        for (const auto& item : row.items()) {
            columns += (columns.empty() ? "" : ", ") + item.key();
            if (item.key() != "id")
                merge += (merge.empty() ? "" : ", ") + item.key() + " = excluded." + item.key();
        }
        const std::string sql =
            as_user(stranger ? kStranger : kSeedUser) +
            "do $quorvel$ declare d text; begin insert into time_blocks (" + columns + ") select " +
            columns + " from json_populate_record(null::time_blocks, $quorvel_row$" + row.dump() +
            "$quorvel_row$) on conflict (id) do update set " + merge +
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
    auto stranger_headers = server.supabase_headers(stranger_token);
    stranger_headers.emplace("Prefer", "resolution=merge-duplicates,return=minimal");
    // The status PostgREST gives each SQLSTATE of these refusals.
    const std::map<std::string, int> kStatus = {
        {"22008", 400}, {"22P02", 400}, {"23502", 400}, {"23514", 400}, {"42501", 403}};
    const auto devserver_write = [&](const json& row, bool stranger) -> std::string {
        auto res =
            server.client().Post("/rest/v1/time_blocks", stranger ? stranger_headers : headers,
                                 row.dump(), "application/json");
        if (!res)
            return "no answer";
        if (res->status == 201)
            return "stored";
        const json body = json::parse(res->body, nullptr, false);
        const auto status = kStatus.find(body.is_object() ? body.value("code", "") : "");
        if (status == kStatus.end() || res->status != status->second)
            return std::to_string(res->status) + " " + res->body;
        const json& details = body.value("details", json());
        return body.value("code", "") + "|" + body.value("message", "") + "|" +
               (details.is_string() ? details.get<std::string>() : "null");
    };

    const char* kSlot = "2026-01-05T09:00:00Z";
    const json first =
        block_row("f0000000-0000-4000-8000-000000000001", kDemoLimitedContract, kSlot, 400);
    ASSERT_EQ(devserver_write(first, false), "stored");
    ASSERT_EQ(pg_write(first, false), "stored");

    auto with = [&](const char* key, json value) {
        json row =
            block_row("f0000000-0000-4000-8000-000000000002", kDemoPlainContract, kSlot, 200);
        row[key] = std::move(value);
        return row;
    };
    json bare = {{"id", "f0000000-0000-4000-8000-000000000003"},
                 {"contract_id", kDemoPlainContract},
                 {"block_start", "2026-01-05T09:10:00Z"},
                 {"tracked_secs", 100},
                 {"source", "manual"}};
    json unnamed = bare;
    unnamed.erase("tracked_secs");
    struct Case {
        const char* name;
        json row;
        bool stranger = false;
    };
    const Case cases[] = {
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
        {"a block in 2100", with("block_start", "2100-01-01T00:00:00Z")},
        {"a block in 2100 on someone else's contract", with("block_start", "2100-01-01T00:00:00Z"),
         true},
        {"someone else's full slot",
         block_row("f0000000-0000-4000-8000-000000000004", kDemoLimitedContract, kSlot, 600), true},
        {"someone else's slot, seconds out of range",
         block_row("f0000000-0000-4000-8000-000000000004", kDemoLimitedContract, kSlot, 601), true},
        {"a required column left out", unnamed},
        {"optional columns left out take their defaults", bare},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from_postgres = pg_write(c.row, c.stranger);
        EXPECT_EQ(devserver_write(c.row, c.stranger), from_postgres);
    }
    // Both stored the defaults.
    const json defaulted = [&] {
        for (const auto& row : server.admin_get("/__admin/time_blocks")) {
            if (row["id"] == bare["id"])
                return row;
        }
        return json();
    }();
    ASSERT_TRUE(defaulted.is_object());
    EXPECT_EQ(query("select screenshot_missing, capture_withheld, memo is null from time_blocks "
                    "where id = 'f0000000-0000-4000-8000-000000000003'"),
              std::string(defaulted["screenshot_missing"] ? "t" : "f") + "|" +
                  (defaulted["capture_withheld"] ? "t" : "f") + "|" +
                  (defaulted["memo"].is_null() ? "t" : "f"));
}

// The devserver refuses the reads PostgreSQL refuses, with the same SQLSTATE and message:
// PostgREST hands a filter's operand to PostgreSQL as text cast to the column's type and names
// columns as table.column.
TEST_F(Migrated, TheDevserverRefusesReadsAsPostgresDoes) {
    apply(kSupabase / "seed.sql");
    quorvel_devserver_test::DevserverProcess server;
    const auto token = server.sign_in().access_token;
    const std::string as_demo = "set role authenticated; set request.jwt.claims to '{\"sub\":\"" +
                                std::string(kSeedUser) + "\"}'; ";
    const auto pg_read = [&](const std::string& sql) {
        const auto result = pg_.psql(as_demo + "do $quorvel$ begin perform * from (" + sql +
                                     ") q; raise notice 'read'; exception when others then raise "
                                     "notice '%|%', sqlstate, sqlerrm; end $quorvel$");
        EXPECT_EQ(result.exit_status, 0) << result.output;
        const auto at = result.output.find("NOTICE:  ");
        if (at == std::string::npos)
            return result.output;
        const auto end = result.output.find('\n', at);
        return result.output.substr(at + 9, end == std::string::npos ? end : end - at - 9);
    };
    const auto devserver_read = [&](const std::string& query) -> std::string {
        auto res =
            server.client().Get(("/rest/v1/" + query).c_str(), server.supabase_headers(token));
        if (!res)
            return "no answer";
        if (res->status == 200)
            return "read";
        const json body = json::parse(res->body, nullptr, false);
        if (!body.is_object() || res->status != 400)
            return std::to_string(res->status) + " " + res->body;
        return body.value("code", "") + "|" + body.value("message", "");
    };
    const std::pair<const char*, const char*> cases[] = {
        {"time_blocks?id=eq.not-a-uuid", "select * from time_blocks where id = 'not-a-uuid'"},
        {"time_blocks?contract_id=eq.1111", "select * from time_blocks where contract_id = '1111'"},
        {"time_blocks?tracked_secs=eq.abc", "select * from time_blocks where tracked_secs = 'abc'"},
        {"time_blocks?tracked_secs=gt.99999999999",
         "select * from time_blocks where tracked_secs > '99999999999'"},
        {"contracts?hourly_rate=gt.cheap", "select * from contracts where hourly_rate > 'cheap'"},
        {"contracts?ai_summary_enabled=eq.maybe",
         "select * from contracts where ai_summary_enabled = 'maybe'"},
        {"contracts?ai_summary_enabled=eq.yes",
         "select * from contracts where ai_summary_enabled = 'yes'"},
        {"contract_daily_totals?tracked_secs=eq.x",
         "select * from contract_daily_totals where tracked_secs = 'x'"},
        {"policy_consents?user_id=eq.1", "select * from policy_consents where user_id = '1'"},
        {"time_blocks?select=password", "select time_blocks.password from time_blocks"},
        {"time_blocks?nope=eq.1", "select * from time_blocks where time_blocks.nope = '1'"},
        {"contracts?order=nope.desc", "select * from contracts order by contracts.nope desc"},
    };
    for (const auto& [query_text, sql] : cases) {
        SCOPED_TRACE(query_text);
        EXPECT_EQ(devserver_read(query_text), pg_read(sql));
    }
}

}  // namespace
}  // namespace quorvel_supabase_test
