// The supabase/ migrations, applied unchanged to a real PostgreSQL 15 after the test-only
// stand-ins for what a Supabase project provides: the pgTAP policy tests pass, the seed loads,
// and the slot rule holds for concurrent writers.

#include <gtest/gtest.h>

#include <sstream>

#include "migrated_template.hpp"
#include "pg_connection.hpp"

namespace quorvel_supabase_test {
namespace {

const fs::path kSupabase = QUORVEL_SUPABASE_DIR;
constexpr const char* kSeedUser = "d3e0d3e0-0000-4000-8000-000000000001";

// A database of its own for each test, copied from the binary's migrated template.
class Migrated : public ::testing::Test {
  protected:
    void apply(const fs::path& file) {
        const auto result = pg_.psql_file(file, db_);
        ASSERT_EQ(result.exit_status, 0) << file << ":\n" << result.output;
    }
    std::string query(const std::string& sql) {
        const auto result = pg_.psql(sql, db_);
        EXPECT_EQ(result.exit_status, 0) << sql << ":\n" << result.output;
        std::string out = result.output;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    MigratedTemplate& migrated_ = shared_template(kSupabase);
    const MigratedTemplate& pg_ = migrated_;
    const std::string db_ = migrated_.fresh_database();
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
    expect_pgtap_passes(pg_.psql_file(kSupabase / "tests" / "policies_test.sql", db_));
}

TEST_F(Migrated, ThePortalFunctionTestsPass) {
    expect_pgtap_passes(pg_.psql_file(kSupabase / "tests" / "portal_functions_test.sql", db_));
}

TEST_F(Migrated, TheContractViewerTestsPass) {
    expect_pgtap_passes(pg_.psql_file(kSupabase / "tests" / "contract_viewers_test.sql", db_));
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

        PgConnection first(pg_.socket_dir().string(), db_);
        PgConnection second(pg_.socket_dir().string(), db_);
        PgConnection watcher(pg_.socket_dir().string(), db_);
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

}  // namespace
}  // namespace quorvel_supabase_test
