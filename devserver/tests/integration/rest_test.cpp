/*
 * Exercises the devserver's /rest/v1 tables and views over HTTP and holds its answers to the form
 * PostgREST and PostgreSQL give them. Tests start from a valid row made by block, change what the
 * case is about, send it through upsert or a PATCH, and compare the status and often the whole
 * error body. They then look at the stored rows through the admin route, because a refusal must
 * also leave the data untouched. The fixture starts a new server for each test, so block ids and
 * slots can be reused between tests. Within a test the order of writes matters, since a slot's 600
 * seconds are shared by the blocks already in it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "devserver_process.hpp"

using nlohmann::json;
using quorvel_devserver_test::DevserverProcess;
using quorvel_devserver_test::kDemoAiContract;
using quorvel_devserver_test::kDemoLimitedContract;
using quorvel_devserver_test::kDemoPlainContract;

namespace {

// Builds a valid row of twelve keys. It leaves out deleted_at, capture_redacted and
// capture_blurred, so those take their defaults on insert. The default of 600 seconds fills a
// whole slot, so a second counted block of the same user in that slot needs smaller numbers in
// both.
json block(const std::string& id, const std::string& contract, const std::string& start,
           int tracked_secs = 600) {
    return {{"id", id},
            {"contract_id", contract},
            {"block_start", start},
            {"tracked_secs", tracked_secs},
            {"source", "tracked"},
            {"memo", "memo"},
            {"active_window_title", nullptr},
            {"screenshot_path", nullptr},
            {"thumbnail_path", nullptr},
            {"screenshot_missing", true},
            {"capture_withheld", false},
            {"captured_at", nullptr}};
}

class DevserverRest : public ::testing::Test {
  protected:
    // Must stay declared before token, whose initialiser signs in through this server.
    DevserverProcess server;
    std::string token = server.sign_in().access_token;

    // Posts one row or an array of rows and returns the raw result, so callers can examine
    // refusals as well as successes. An empty who stands for the fixture's own user; another
    // user's token goes there to test access.
    httplib::Result upsert(const json& body, const std::string& query = "",
                           const std::string& who = "") {
        auto headers = server.supabase_headers(who.empty() ? token : who);
        // The merge preference makes a row with a known id update the stored one; without it the
        // same post is a 409 duplicate key. The minimal return asks for no rows in the reply, so
        // tests read them back separately.
        headers.emplace("Prefer", "resolution=merge-duplicates,return=minimal");
        const std::string path = "/rest/v1/time_blocks" + (query.empty() ? "" : "?" + query);
        return server.client().Post(path.c_str(), headers, body.dump(), "application/json");
    }
    // Reads as the fixture's user, and so returns just what that user may see. It uses EXPECT
    // because GoogleTest's ASSERT macros cannot be used in a function that returns a value.
    json select(const std::string& table_and_query) {
        auto res = server.client().Get(("/rest/v1/" + table_and_query).c_str(),
                                       server.supabase_headers(token));
        EXPECT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
        return json::parse(res->body);
    }
    // Searches the admin listing, which is asked for without a user token, so it can also prove
    // that a row is absent for everybody. A missing id gives a JSON null, which callers compare
    // with nullptr.
    json stored(const std::string& id) {
        for (const auto& row : server.admin_get("/__admin/time_blocks")) {
            if (row["id"] == id)
                return row;
        }
        return nullptr;
    }
};

constexpr const char* kBlockA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kBlockB = "aaaaaaaa-0000-4000-8000-000000000002";

}  // namespace

TEST_F(DevserverRest, UpsertInsertsThenMergesByIdAndPatchMarksDeleted) {
    auto created = upsert(block(kBlockA, kDemoLimitedContract, "2025-03-10T09:00:00Z"));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 201) << created->body;
    // The same id again with new values: the merge has to change the stored row.
    auto changed = block(kBlockA, kDemoLimitedContract, "2025-03-10T09:00:00Z", 300);
    changed["memo"] = "second";
    changed["captured_at"] = "2025-03-10T09:09:58.5Z";
    // A merge answers 201 just as the first insert did, so the status does not tell the two apart;
    // the row count below does.
    ASSERT_EQ(upsert(changed)->status, 201);
    const auto rows = select("time_blocks?id=eq." + std::string(kBlockA));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["tracked_secs"], 300);
    EXPECT_EQ(rows[0]["memo"], "second");
    // Instants come back as PostgreSQL writes them in JSON in a UTC session.
    EXPECT_EQ(rows[0]["captured_at"], "2025-03-10T09:09:58.5+00:00");
    EXPECT_EQ(rows[0]["deleted_at"], nullptr);
    // The twelve keys of block plus deleted_at, capture_redacted and capture_blurred make 15
    // columns.
    EXPECT_EQ(rows[0].size(), 15u);

    auto headers = server.supabase_headers(token);
    headers.emplace("Prefer", "return=minimal");
    auto patched = server.client().Patch(
        ("/rest/v1/time_blocks?id=eq." + std::string(kBlockA)).c_str(), headers,
        R"({"deleted_at":"2025-03-10T10:00:00Z"})", "application/json");
    ASSERT_TRUE(patched);
    EXPECT_EQ(patched->status, 204) << patched->body;
    EXPECT_EQ(stored(kBlockA)["deleted_at"], "2025-03-10T10:00:00+00:00");
    // The PATCH named deleted_at alone, so the memo from the merge has to survive it.
    EXPECT_EQ(stored(kBlockA)["memo"], "second");
    int marked = 0;
    // Goes through the whole admin listing, not just this block, to catch a PATCH that ignores its
    // filter.
    for (const auto& row : server.admin_get("/__admin/time_blocks")) {
        marked += row["deleted_at"].is_null() ? 0 : 1;
    }
    EXPECT_EQ(marked, 1) << "only the filtered row changes";
}

TEST_F(DevserverRest, OnConflictIsHonouredOnlyForTheKey) {
    EXPECT_EQ(upsert(block(kBlockA, kDemoLimitedContract, "2025-03-10T09:00:00Z"), "on_conflict=id")
                  ->status,
              201);
    // A column other than the key is refused even though this row is valid and would not conflict
    // with anything, and the row is not stored.
    auto res =
        upsert(block(kBlockB, kDemoLimitedContract, "2025-03-10T09:10:00Z"), "on_conflict=memo");
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(stored(kBlockB), nullptr);
}

TEST_F(DevserverRest, ARowOfSomeoneElsesContractIsRefusedAndNothingIsStored) {
    const auto stranger = server.sign_in("stranger@quorvel.test").access_token;
    ASSERT_EQ(upsert(block(kBlockA, kDemoLimitedContract, "2025-03-10T09:00:00Z"))->status, 201);
    struct Case {
        const char* name;
        json body;
    };
    // Reuses the owner's block id with a new memo, so a merge that skipped the ownership check
    // would show as a changed memo in the stored row.
    auto takeover = block(kBlockA, kDemoLimitedContract, "2025-03-10T09:00:00Z");
    takeover["memo"] = "hijacked";
    const Case cases[] = {
        {"new block", block(kBlockB, kDemoLimitedContract, "2025-03-10T09:10:00Z")},
        {"existing block", takeover},
        {"batch with one foreign row",
         json::array({block(kBlockB, kDemoAiContract, "2025-03-10T09:20:00Z")})},
    };
    for (const auto& c : cases) {
        auto res = upsert(c.body, "", stranger);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << c.name;
    }
    EXPECT_EQ(stored(kBlockB), nullptr);
    EXPECT_EQ(stored(kBlockA)["memo"], "memo");
    // The stranger sees none of the demo user's rows and cannot patch them.
    auto rows = server.client().Get("/rest/v1/time_blocks", server.supabase_headers(stranger));
    // Reading is not refused: rows the policy hides are simply missing from the result.
    EXPECT_EQ(json::parse(rows->body), json::array());
    auto patch = server.client().Patch(
        ("/rest/v1/time_blocks?id=eq." + std::string(kBlockA)).c_str(),
        server.supabase_headers(stranger), R"({"memo":"x"})", "application/json");
    // A PATCH whose filter matches no visible row still succeeds with 204, so the stored memo is
    // what proves that nothing changed.
    EXPECT_EQ(patch->status, 204);
    EXPECT_EQ(stored(kBlockA)["memo"], "memo");
}

TEST_F(DevserverRest, MalformedRowsGive400AndStoreNothing) {
    // The valid row the cases start from. It is copied before a key is changed or erased, so a
    // case carries its own defect and no other.
    const auto good = block(kBlockB, kDemoLimitedContract, "2025-03-10T09:00:00Z");
    auto with = [&](const char* key, json value) {
        auto row = good;
        row[key] = std::move(value);
        return row;
    };
    auto without = [&](const char* key) {
        auto row = good;
        row.erase(key);
        return row;
    };
    // The bounds are tested one step outside 0 to 600. The value 300.0 is refused although it
    // equals a whole number, because it is written as a decimal. The last case puts a valid row
    // ahead of a bad one, to show that a request is stored as a whole or not at all.
    const std::pair<const char*, json> cases[] = {
        {"missing source", without("source")},
        {"missing id", without("id")},
        {"tracked_secs 601", with("tracked_secs", 601)},
        {"tracked_secs -1", with("tracked_secs", -1)},
        {"tracked_secs 300.0", with("tracked_secs", 300.0)},
        {"bad uuid", with("id", "not-a-uuid")},
        {"bad contract uuid", with("contract_id", "1111")},
        {"bad instant", with("block_start", "not a time")},
        {"bad source", with("source", "robot")},
        {"unknown key", with("user_id", "x")},
        {"not an object", json("row")},
        {"batch with one bad row", json::array({good, with("tracked_secs", 9999)})},
    };
    for (const auto& [name, body] : cases) {
        auto res = upsert(body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << name << ": " << res->body;
    }
    // The valid row of the batch has this id, so finding it here would mean half of a refused
    // request was kept.
    EXPECT_EQ(stored(kBlockB), nullptr);
    // Sent as raw text, since a json value's dump is well formed and could not produce this body.
    auto bad_json = server.client().Post("/rest/v1/time_blocks", server.supabase_headers(token),
                                         "{not json", "application/json");
    EXPECT_EQ(bad_json->status, 400);
}

TEST_F(DevserverRest, SelectFiltersOrdersAndLimits) {
    // Gives blocks on 10, 11 and 12 March with 100, 200 and 300 seconds, so a row's seconds tell
    // which day it came from.
    for (int i = 0; i < 3; ++i) {
        const std::string id = "bbbbbbbb-0000-4000-8000-00000000000" + std::to_string(i);
        const std::string start = "2025-03-1" + std::to_string(i) + "T09:00:00Z";
        ASSERT_EQ(upsert(block(id, kDemoPlainContract, start, 100 * (i + 1)))->status, 201);
    }
    // Newest first with a limit of 2 keeps 12 and 11 March and drops the 10th. The upper bound,
    // given as a bare date, keeps blocks from April 2025 onwards from taking one of the two
    // places.
    const auto rows = select("time_blocks?contract_id=eq." + std::string(kDemoPlainContract) +
                             "&block_start=lt.2025-04-01&select=tracked_secs,block_start&order="
                             "block_start.desc&limit=2");
    // The order of the rows counts in this comparison, while the order of keys inside a row does
    // not.
    EXPECT_EQ(rows, json::parse(R"([{"tracked_secs":300,"block_start":"2025-03-12T09:00:00+00:00"},
                              {"tracked_secs":200,"block_start":"2025-03-11T09:00:00+00:00"}])"));
    const auto active = select(
        "contracts?status=eq.active&select=id,title,client_name,weekly_limit_hours,ai_summary_"
        "enabled");
    EXPECT_EQ(active.size(), 3u);
    for (const auto& row : active)
        EXPECT_EQ(row.size(), 5u);

    // An unknown column, trailing text after a sort column, a non-number for an integer, a
    // negative limit, an unsupported operator and a quoted column name. They must end in a 400,
    // not in a server error or an ignored parameter.
    const char* bad_queries[] = {"time_blocks?select=password",     "time_blocks?order=id;drop",
                                 "time_blocks?tracked_secs=eq.abc", "time_blocks?limit=-1",
                                 "time_blocks?memo=like.x",         "contracts?\"id\"=eq.1"};
    for (const char* query : bad_queries) {
        auto res = server.client().Get(("/rest/v1/" + std::string(query)).c_str(),
                                       server.supabase_headers(token));
        EXPECT_EQ(res->status, 400) << query;
    }
    // An unknown table is 404, unlike an unknown column, which is 400.
    EXPECT_EQ(server.client().Get("/rest/v1/users", server.supabase_headers(token))->status, 404);
}

TEST_F(DevserverRest, TotalsViewsSumNonDeletedBlocksByUtcDayIsoWeekAndMonth) {
    // Sunday 2025-03-09 23:50 and Monday 2025-03-10 00:00 straddle an ISO week; the
    // 28th of February and the 1st of March straddle a month. Rates: 85 and 95 per hour.
    const std::tuple<const char*, const char*, const char*, int> blocks[] = {
        {"cccccccc-0000-4000-8000-000000000001", kDemoLimitedContract, "2025-03-09T23:50:00Z", 600},
        {"cccccccc-0000-4000-8000-000000000002", kDemoLimitedContract, "2025-03-10T00:00:00Z", 300},
        {"cccccccc-0000-4000-8000-000000000003", kDemoLimitedContract, "2025-03-10T00:10:00Z", 600},
        {"cccccccc-0000-4000-8000-000000000004", kDemoPlainContract, "2025-03-10T08:00:00Z", 360},
        {"cccccccc-0000-4000-8000-000000000005", kDemoLimitedContract, "2025-02-28T23:50:00Z", 120},
        {"cccccccc-0000-4000-8000-000000000006", kDemoLimitedContract, "2025-03-01T00:00:00Z", 240},
    };
    for (const auto& [id, contract, start, secs] : blocks) {
        ASSERT_EQ(upsert(block(id, contract, start, secs))->status, 201);
    }
    // Deleted blocks do not count.
    server.client().Patch("/rest/v1/time_blocks?id=eq.cccccccc-0000-4000-8000-000000000003",
                          server.supabase_headers(token),
                          R"({"deleted_at":"2025-03-11T00:00:00Z"})", "application/json");
    struct Case {
        std::string query;
        // The expected sum of tracked seconds for the one row that the query selects.
        int secs;
        double amount;
    };
    const std::string limited = std::string("&contract_id=eq.") + kDemoLimitedContract;
    // Weeks are named by their Monday and months by their first day. The week of 24 February runs
    // to Sunday 2 March, so it joins 120 and 240 seconds across the month boundary into 360. March
    // holds 600 + 300 + 240 = 1140, because the deleted block's 600 is left out. An amount is
    // seconds times rate over 3600: 360 * 95 / 3600 = 9.5.
    const Case cases[] = {
        {"contract_daily_totals?day=eq.2025-03-09" + limited, 600, 600 * 85 / 3600.0},
        {"contract_daily_totals?day=eq.2025-03-10" + limited, 300, 300 * 85 / 3600.0},
        {"contract_daily_totals?day=eq.2025-03-10&contract_id=eq." +
             std::string(kDemoPlainContract),
         360, 360 * 95 / 3600.0},
        {"contract_weekly_totals?week=eq.2025-03-03" + limited, 600, 600 * 85 / 3600.0},
        {"contract_weekly_totals?week=eq.2025-03-10" + limited, 300, 300 * 85 / 3600.0},
        {"contract_weekly_totals?week=eq.2025-02-24" + limited, 360, 360 * 85 / 3600.0},
        {"contract_monthly_totals?month=eq.2025-03-01" + limited, 1140, 1140 * 85 / 3600.0},
        {"contract_monthly_totals?month=eq.2025-02-01" + limited, 120, 120 * 85 / 3600.0},
    };
    for (const auto& c : cases) {
        const auto rows = select(c.query + "&select=contract_id,tracked_secs,amount");
        // Stops here when the group is missing or split, because the lines below read rows[0].
        ASSERT_EQ(rows.size(), 1u) << c.query;
        // Checked apart from the value, since the JSON library treats 600 and 600.0 as equal and
        // the comparison below would accept either.
        EXPECT_TRUE(rows[0]["tracked_secs"].is_number_integer()) << c.query;
        EXPECT_EQ(rows[0]["tracked_secs"], c.secs) << c.query;
        // The amount is a floating-point number, and 600 * 85 / 3600 = 14.1666... has no exact
        // form, so a small tolerance is allowed.
        EXPECT_NEAR(rows[0]["amount"].get<double>(), c.amount, 1e-9) << c.query;
    }
    // Orders a view by its week column and cuts the result to one row.
    const auto latest =
        select("contract_weekly_totals?contract_id=eq." + std::string(kDemoPlainContract) +
               "&select=tracked_secs&order=week.desc&limit=1");
    ASSERT_EQ(latest.size(), 1u);
}

namespace {

// A PATCH of one block, as the demo user.
httplib::Result patch_block(DevserverProcess& server, const std::string& token,
                            const std::string& id, const json& body) {
    // The filter in the query chooses the row and the body names the columns to change; the others
    // keep their values.
    return server.client().Patch(("/rest/v1/time_blocks?id=eq." + id).c_str(),
                                 server.supabase_headers(token), body.dump(), "application/json");
}

// The full body of a slot refusal. Here held counts the seconds of the other blocks in the slot,
// without the row being written, and start is in PostgreSQL's text form with a space and +00, not
// the form used in requests.
json slot_refusal(const std::string& start, int held) {
    return {{"code", "23514"},
            {"details", nullptr},
            {"hint", nullptr},
            {"message", "the slot starting " + start + " already holds " + std::to_string(held) +
                            " of its 600 seconds"}};
}

}  // namespace

// One user records at most 600 seconds per slot, across contracts and devices; a replaced row
// and deleted blocks do not count. Refusals are the trigger's check_violation as PostgREST
// answers it.
TEST_F(DevserverRest, ASlotHoldsSixHundredSecondsOfOneUserAcrossContracts) {
    // The same instant twice: as a request writes it, and as PostgreSQL prints it in the message.
    constexpr const char* kStart = "2025-03-10T09:00:00Z";
    constexpr const char* kPgStart = "2025-03-10 09:00:00+00";
    const std::string other = "aaaaaaaa-0000-4000-8000-000000000003";
    ASSERT_EQ(upsert(block(kBlockA, kDemoLimitedContract, kStart, 400))->status, 201);

    // 400 stored and 300 new make 700, over the 600 of the slot, though the two blocks belong to
    // different contracts.
    auto refused = upsert(block(kBlockB, kDemoPlainContract, kStart, 300));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(json::parse(refused->body), slot_refusal(kPgStart, 400));
    EXPECT_EQ(stored(kBlockB), nullptr);

    // 400 + 200 is exactly 600, which is still allowed.
    ASSERT_EQ(upsert(block(kBlockB, kDemoPlainContract, kStart, 200))->status, 201);
    // The stored row of the same id is the one being replaced: it does not count.
    EXPECT_EQ(upsert(block(kBlockA, kDemoLimitedContract, kStart, 400))->status, 201);
    // Without its own stored 400, the slot holds the other block's 200, and 200 + 401 = 601 is one
    // too many. The message therefore says 200.
    auto grown = upsert(block(kBlockA, kDemoLimitedContract, kStart, 401));
    EXPECT_EQ(grown->status, 400);
    EXPECT_EQ(json::parse(grown->body), slot_refusal(kPgStart, 200));
    // A PATCH is held to the same limit as an upsert, so it cannot be used to grow a block past
    // it.
    EXPECT_EQ(patch_block(server, token, kBlockA, {{"tracked_secs", 401}})->status, 400);
    EXPECT_EQ(stored(kBlockA)["tracked_secs"], 400);

    // A deleted block no longer counts; bringing it back would overfill the slot.
    ASSERT_EQ(patch_block(server, token, kBlockB, {{"deleted_at", "2025-03-11T00:00:00Z"}})->status,
              204);
    // Takes over the 200 seconds that the deletion freed, so the slot is full again at 400 + 200.
    ASSERT_EQ(upsert(block(other, kDemoAiContract, kStart, 200))->status, 201);
    // Clearing deleted_at makes the block count again: its 200 would come on top of the 600 held
    // by the other two.
    auto restored = patch_block(server, token, kBlockB, {{"deleted_at", nullptr}});
    EXPECT_EQ(restored->status, 400);
    EXPECT_EQ(json::parse(restored->body), slot_refusal(kPgStart, 600));
    EXPECT_FALSE(stored(kBlockB)["deleted_at"].is_null());
    // Changing what the trigger does not look at passes even in a full slot.
    EXPECT_EQ(patch_block(server, token, kBlockA, {{"memo", "edited"}})->status, 204);
    // A deleted row may be written into a full slot.
    auto deleted = block("aaaaaaaa-0000-4000-8000-000000000004", kDemoPlainContract, kStart, 600);
    deleted["deleted_at"] = "2025-03-11T00:00:00Z";
    EXPECT_EQ(upsert(deleted)->status, 201);

    // Rows of one request see the rows before them, and a refusal stores none of them.
    const std::string later = "2025-03-10T09:10:00Z";
    // The first row alone would fit. The second finds its 300 seconds already counted, and 300 +
    // 301 = 601 refuses the whole request.
    auto batch = upsert(json::array(
        {block("aaaaaaaa-0000-4000-8000-000000000005", kDemoLimitedContract, later, 300),
         block("aaaaaaaa-0000-4000-8000-000000000006", kDemoPlainContract, later, 301)}));
    EXPECT_EQ(batch->status, 400);
    EXPECT_EQ(json::parse(batch->body), slot_refusal("2025-03-10 09:10:00+00", 300));
    EXPECT_EQ(stored("aaaaaaaa-0000-4000-8000-000000000005"), nullptr);
}

// Each rule of the table answers as PostgREST answers PostgreSQL's error: the status it maps the
// SQLSTATE to and a body of exactly code, details, hint and message.
TEST_F(DevserverRest, RowRulesAnswerInPostgrestsForm) {
    ASSERT_EQ(upsert(block(kBlockA, kDemoLimitedContract, "2025-03-10T09:00:00Z"))->status, 201);
    // Screenshot and thumbnail paths have to lie in a folder named by the contract's id.
    const std::string folder = kDemoLimitedContract;
    // Changes one key of a valid row that sits alone in the 10:00 slot. With 300 seconds it passes
    // the slot limit, so the changed key is what gets refused.
    auto with = [&](const char* key, json value) {
        auto row = block(kBlockB, kDemoLimitedContract, "2025-03-10T10:00:00Z", 300);
        row[key] = std::move(value);
        return row;
    };
    // Puts the constraint's name into PostgreSQL's standard message for a failed check.
    auto check = [](const char* constraint) {
        return std::string("new row for relation \"time_blocks\" violates check constraint \"") +
               constraint + "\"";
    };
    const auto stranger = server.sign_in("stranger@quorvel.test").access_token;
    struct Case {
        const char* name;
        json row;
        // Token of the writer; empty means the fixture's own user.
        std::string who;
        // Not sent as a query: the value "plain" marks the case that is posted without the merge
        // preference.
        std::string query;
        int status;
        const char* code;
        std::string message;
    };
    // Which rule answers first matters. 601 seconds meets the slot rule, which reports 0 held, and
    // not the range check; -1 does not exceed the slot and so reaches the range check. Among the
    // paths, the id followed by x would pass a bare prefix comparison, and the ones with a parent
    // or an empty segment do start with the right folder, so both the separator and the segments
    // have to be examined.
    const Case cases[] = {
        {"off the grid", with("block_start", "2025-03-10T10:01:00Z"), "", "", 400, "23514",
         check("time_blocks_start_on_grid")},
        {"a fraction off the grid", with("block_start", "2025-03-10T10:00:00.5Z"), "", "", 400,
         "23514", check("time_blocks_start_on_grid")},
        {"601 seconds", with("tracked_secs", 601), "", "", 400, "23514",
         "the slot starting 2025-03-10 10:00:00+00 already holds 0 of its 600 seconds"},
        {"negative seconds", with("tracked_secs", -1), "", "", 400, "23514",
         check("time_blocks_tracked_secs_range")},
        {"unknown source", with("source", "robot"), "", "", 400, "23514",
         check("time_blocks_source_known")},
        {"screenshot in another contract's folder",
         with("screenshot_path", std::string(kDemoPlainContract) + "/2025-03-10/x.webp"), "", "",
         400, "23514", check("time_blocks_screenshot_in_contract_folder")},
        {"thumbnail climbing out", with("thumbnail_path", folder + "/../x.webp"), "", "", 400,
         "23514", check("time_blocks_thumbnail_in_contract_folder")},
        {"folder only starting with the id", with("screenshot_path", folder + "x/a.webp"), "", "",
         400, "23514", check("time_blocks_screenshot_in_contract_folder")},
        {"empty segment", with("screenshot_path", folder + "//a.webp"), "", "", 400, "23514",
         check("time_blocks_screenshot_in_contract_folder")},
        {"bad uuid", with("id", "not-a-uuid"), "", "", 400, "22P02",
         "invalid input syntax for type uuid: \"not-a-uuid\""},
        {"someone else's contract", with("memo", "x"), stranger, "", 403, "42501",
         "new row violates row-level security policy for table \"time_blocks\""},
        {"an existing id without merging",
         block(kBlockA, kDemoLimitedContract, "2025-03-10T09:00:00Z"), "", "plain", 409, "23505",
         "duplicate key value violates unique constraint \"time_blocks_pkey\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This post carries no Prefer header, so an id that exists is a 409 conflict here, where
        // upsert would merge it.
        auto res = c.query == "plain" ? server.client().Post("/rest/v1/time_blocks",
                                                             server.supabase_headers(token),
                                                             c.row.dump(), "application/json")
                                      : upsert(c.row, "", c.who);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        const json body = json::parse(res->body);
        // With exactly four members, and three of them read by name below, an extra field in the
        // answer fails the test.
        ASSERT_EQ(body.size(), 4u) << res->body;
        EXPECT_EQ(body.at("code"), c.code);
        EXPECT_EQ(body.at("message"), c.message);
        EXPECT_TRUE(body.at("hint").is_null());
    }
    EXPECT_EQ(stored(kBlockB), nullptr);

    // PostgreSQL leaves the failing row out of the details for a writer under row-level
    // security, which every user of the table is.
    auto row = with("tracked_secs", -1);
    // Sets a second recognisable value in the failing row, which details must not repeat.
    row["memo"] = "two words";
    EXPECT_TRUE(json::parse(upsert(row)->body).at("details").is_null());
    // Someone else's block id under a merge is refused by the policy on the stored row.
    auto takeover = block(kBlockA, kDemoLimitedContract, "2025-03-10T09:00:00Z");
    const json over = json::parse(upsert(takeover, "", stranger)->body);
    EXPECT_EQ(over.at("code"), "42501");
}

namespace {

// The start of the slot that begins this many seconds after the current one, in RFC 3339.
std::string slot_from_now(std::int64_t offset_secs) {
    // Seconds since the Unix epoch, which is in UTC, so the slots line up with those of the server
    // whatever the local time zone.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Integer division rounds down to the start of the current slot: 1234567 / 600 * 600 =
    // 1234200, and an offset of 600 gives 1234800. The offset has to be a multiple of 600, or the
    // result leaves the grid.
    const std::chrono::sys_seconds start{std::chrono::seconds(now / 600 * 600 + offset_secs)};
    // Splits the instant into a calendar date and the time since midnight, so an offset that
    // passes midnight moves to the next date by itself.
    const auto day = std::chrono::floor<std::chrono::days>(start);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{start - day};
    char text[32];
    // Seconds are printed as a fixed 00, which holds because slots start on whole ten minutes. The
    // text has 20 characters and fits the buffer with its terminator.
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:00Z", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                  int(time.minutes().count()));
    return text;
}

// An error body whose details and hint are null. Comparing a reply with it as a whole also catches
// added fields and details that should not be there.
json postgrest_body(const char* code, const std::string& message) {
    return {{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}};
}

}  // namespace

// Someone else's contract is refused for the contract alone: no answer tells the stranger how
// many seconds the owner holds in the slot, whatever the stranger sends.
TEST_F(DevserverRest, ARefusalOnSomeoneElsesContractTellsNothingOfTheirSlot) {
    const char* slot = "2025-03-10T09:00:00Z";
    // Leaves 180 seconds free in the owner's slot, and 420 is a number that can be searched for in
    // the replies.
    ASSERT_EQ(upsert(block(kBlockA, kDemoLimitedContract, slot, 420))->status, 201);
    const auto stranger = server.sign_in("stranger@quorvel.test").access_token;
    // One body for the cases below, so the stranger cannot tell from the answer which other rule a
    // row would have broken.
    const json refusal = postgrest_body(
        "42501", "new row violates row-level security policy for table \"time_blocks\"");
    auto takeover = block(kBlockA, kDemoLimitedContract, slot, 600);
    // For the owner these rows would meet different rules. 181 seconds is the first amount that no
    // longer fits, as 420 + 181 = 601, and the others break the range, the grid or the clock
    // limit. The policy has to answer ahead of them, because a slot message would give away the
    // 420 seconds held.
    const std::pair<const char*, json> cases[] = {
        {"filling the slot", block(kBlockB, kDemoAiContract, slot, 600)},
        {"one second too many", block(kBlockB, kDemoAiContract, slot, 181)},
        {"seconds out of range", block(kBlockB, kDemoAiContract, slot, 601)},
        {"off the grid", block(kBlockB, kDemoAiContract, "2025-03-10T09:05:00Z", 600)},
        {"a block in 2100", block(kBlockB, kDemoAiContract, "2100-01-01T00:00:00Z", 600)},
        {"the owner's own block id", takeover},
    };
    for (const auto& [name, row] : cases) {
        SCOPED_TRACE(name);
        auto res = upsert(row, "", stranger);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403);
        EXPECT_EQ(json::parse(res->body), refusal);
        // Looks in the raw text as well, so the owner's number may not turn up in any field.
        EXPECT_EQ(res->body.find("420"), std::string::npos) << res->body;
    }
    EXPECT_EQ(stored(kBlockB), nullptr);
    EXPECT_EQ(stored(kBlockA)["tracked_secs"], 420);
}

// A block more than one slot and 15 minutes ahead of the server's clock is refused with a data
// exception (22008), which the application keeps queued, not with an integrity violation, and
// is not counted anywhere; the next slot is accepted.
TEST_F(DevserverRest, ABlockAheadOfTheServersClockIsRefusedAndNotCounted) {
    // Between 1 and 600 seconds ahead, depending on how far the current slot has run, and so
    // within the limit.
    const std::string next = slot_from_now(600);
    ASSERT_EQ(upsert(block(kBlockA, kDemoPlainContract, next, 60))->status, 201) << next;
    // The limit is 600 + 900 = 1500 seconds ahead of the clock. This start is 2400 after the
    // current slot began, so at least 1801 ahead of now, which leaves about five minutes for the
    // test to reach the server.
    const std::string ahead = slot_from_now(2400);
    struct Case {
        const char* name;
        json row;
    };
    // The deleted block shows that the mark gives no way round the clock, although a deleted block
    // may enter a full slot.
    const Case cases[] = {
        {"40 minutes ahead of the current slot", block(kBlockB, kDemoPlainContract, ahead, 60)},
        {"in 2100", block(kBlockB, kDemoPlainContract, "2100-01-01T00:00:00Z", 600)},
        {"in 2100 and marked deleted",
         [] {
             auto row = block(kBlockB, kDemoPlainContract, "2100-01-01T00:00:00Z", 600);
             row["deleted_at"] = "2025-01-01T00:00:00Z";
             return row;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = upsert(c.row);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << res->body;
        // Compares the code alone, because the message names the slot and one of the starts
        // depends on the current time.
        EXPECT_EQ(json::parse(res->body).at("code"), "22008") << res->body;
    }
    // The full body is checked with the fixed start in 2100. This takes the second entry of the
    // table, so the order of the cases matters here.
    EXPECT_EQ(json::parse(upsert(cases[1].row)->body),
              postgrest_body("22008",
                             "the slot starting 2100-01-01 00:00:00+00 lies beyond the server's "
                             "clock"));
    // An accepted block cannot be moved beyond the limit afterwards either; a PATCH of the start
    // goes through the same rule.
    auto moved = patch_block(server, token, kBlockA, {{"block_start", "2100-01-01T00:00:00Z"}});
    EXPECT_EQ(moved->status, 400) << moved->body;
    EXPECT_EQ(patch_block(server, token, kBlockA, {{"memo", "kept start"}})->status, 204);
    EXPECT_EQ(stored(kBlockB), nullptr);
    // Swaps the Z of the request for the +00:00 that the service writes, to compare the same
    // instant in its stored spelling.
    EXPECT_EQ(stored(kBlockA)["block_start"], next.substr(0, next.size() - 1) + "+00:00");
    // A refused block leaves no trace in the totals: the month has no row at all, not a row with
    // zero seconds.
    EXPECT_EQ(select("contract_monthly_totals?month=eq.2100-01-01"), json::array());
}

// Filters, columns and tables are refused as the real REST service refuses them: a value the
// column's type cannot read with PostgreSQL's SQLSTATE and message, an unknown column with
// 42703, an unknown table with PGRST205, a write to a read-only relation with 42501.
TEST_F(DevserverRest, ReadsAreRefusedAsTheRealServiceRefusesThem) {
    struct Case {
        const char* query;
        int status;
        const char* code;
        std::string message;
    };
    // The type in the message is the column's own: tracked_secs is an integer in the table but a
    // bigint in the totals view, which sums it. 99999999999 is a readable number above the integer
    // maximum of 2147483647, so it gets 22003 for its range and not 22P02 for its syntax.
    const Case cases[] = {
        {"time_blocks?id=eq.not-a-uuid", 400, "22P02",
         "invalid input syntax for type uuid: \"not-a-uuid\""},
        {"time_blocks?contract_id=eq.1111", 400, "22P02",
         "invalid input syntax for type uuid: \"1111\""},
        {"time_blocks?tracked_secs=eq.abc", 400, "22P02",
         "invalid input syntax for type integer: \"abc\""},
        {"time_blocks?tracked_secs=gt.99999999999", 400, "22003",
         "value \"99999999999\" is out of range for type integer"},
        {"contracts?hourly_rate=gt.cheap", 400, "22P02",
         "invalid input syntax for type double precision: \"cheap\""},
        {"contracts?ai_summary_enabled=eq.maybe", 400, "22P02",
         "invalid input syntax for type boolean: \"maybe\""},
        {"contract_daily_totals?tracked_secs=eq.x", 400, "22P02",
         "invalid input syntax for type bigint: \"x\""},
        {"policy_consents?user_id=eq.1", 400, "22P02", "invalid input syntax for type uuid: \"1\""},
        {"time_blocks?select=password", 400, "42703", "column time_blocks.password does not exist"},
        {"time_blocks?nope=eq.1", 400, "42703", "column time_blocks.nope does not exist"},
        {"contracts?order=nope.desc", 400, "42703", "column contracts.nope does not exist"},
        {"time_blocks?memo=xx.1", 400, "PGRST100", "failed to parse filter (xx.1)"},
        {"users", 404, "PGRST205", "Could not find the table 'public.users' in the schema cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto res = server.client().Get(("/rest/v1/" + std::string(c.query)).c_str(),
                                       server.supabase_headers(token));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        // Compares the whole body, so details and hint have to be present and null in these
        // refusals.
        EXPECT_EQ(json::parse(res->body), postgrest_body(c.code, c.message)) << res->body;
    }
    // Spellings PostgreSQL reads are accepted.
    EXPECT_EQ(select("contracts?ai_summary_enabled=eq.t&select=id").size(), 1u);
    std::string upper = kDemoAiContract;
    // The hex digits of a UUID mean the same in either case, so the upper-case id must find the
    // same contract. The cast is needed because toupper is undefined for a negative char.
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(select("contracts?id=eq." + upper + "&select=id").size(), 1u);

    // Writes the caller may not make: a table without the grant, and a totals view, which
    // PostgreSQL cannot insert into at all (object_not_in_prerequisite_state, which the REST
    // service answers with 500).
    const Case writes[] = {
        {"contracts", 403, "42501", "permission denied for table contracts"},
        {"contract_daily_totals", 500, "55000",
         "cannot insert into view \"contract_daily_totals\""},
    };
    for (const auto& c : writes) {
        SCOPED_TRACE(c.query);
        // The empty object names no column, and the answer is still about the right to write, not
        // about missing values.
        auto res = server.client().Post(("/rest/v1/" + std::string(c.query)).c_str(),
                                        server.supabase_headers(token), "{}", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        // Compares code and message only; details and hint are left open for these two.
        EXPECT_EQ(json::parse(res->body).at("code"), c.code) << res->body;
        EXPECT_EQ(json::parse(res->body).at("message"), c.message) << res->body;
    }
}

// A row that leaves out an optional column gets the column's default, and a merge leaves the
// stored values of the columns it does not name alone.
TEST_F(DevserverRest, AnInsertThatLeavesOutOptionalColumnsUsesTheirDefaults) {
    // The five columns that have to be sent. The row keeps to these, so whatever else is stored
    // comes from the defaults.
    const json bare = {{"id", kBlockA},
                       {"contract_id", kDemoLimitedContract},
                       {"block_start", "2025-03-10T09:00:00Z"},
                       {"tracked_secs", 100},
                       {"source", "manual"}};
    auto res = upsert(bare);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201) << res->body;
    const json row = stored(kBlockA);
    EXPECT_EQ(row["screenshot_missing"], false);
    EXPECT_EQ(row["capture_withheld"], false);
    EXPECT_EQ(row["capture_redacted"], false);
    EXPECT_EQ(row["capture_blurred"], false);
    for (const char* column : {"memo", "active_window_title", "screenshot_path", "thumbnail_path",
                               "captured_at", "deleted_at"})
        EXPECT_TRUE(row[column].is_null()) << column;

    // This row sets memo and screenshot_missing to values that differ from their defaults, null
    // and false, so the merge below can show whether they are kept.
    auto full = block(kBlockB, kDemoLimitedContract, "2025-03-10T09:10:00Z", 100);
    full["memo"] = "kept";
    ASSERT_EQ(upsert(full)->status, 201);
    // Built from the short row, so it names neither memo nor screenshot_missing.
    json merge = bare;
    merge["id"] = kBlockB;
    merge["block_start"] = "2025-03-10T09:10:00Z";
    merge["tracked_secs"] = 200;
    ASSERT_EQ(upsert(merge)->status, 201);
    EXPECT_EQ(stored(kBlockB)["memo"], "kept");
    // Still true: a merge that filled the gaps with defaults, as an insert does, would have turned
    // it to false.
    EXPECT_EQ(stored(kBlockB)["screenshot_missing"], true);
    EXPECT_EQ(stored(kBlockB)["tracked_secs"], 200);

    // Rows of one request name the same columns.
    json other = bare;
    other["id"] = "aaaaaaaa-0000-4000-8000-000000000003";
    other["memo"] = "extra";
    // Both rows would be valid alone, but the second has a memo key that the first lacks, so the
    // request is refused for its shape.
    auto mixed = upsert(json::array({bare, other}));
    EXPECT_EQ(mixed->status, 400);
    EXPECT_EQ(json::parse(mixed->body).at("code"), "PGRST102") << mixed->body;
    json unnamed = bare;
    // The source column has no default, so leaving it out ends as a null in a not-null column.
    unnamed.erase("source");
    unnamed["id"] = "aaaaaaaa-0000-4000-8000-000000000004";
    EXPECT_EQ(json::parse(upsert(unnamed)->body),
              postgrest_body("23502",
                             "null value in column \"source\" of relation "
                             "\"time_blocks\" violates not-null constraint"));
}

// A row from an application that paints parts of its screenshots over or blurs them says so;
// an older application's twelve-key row keeps the defaults, and a value PostgreSQL cannot read
// as a boolean is refused.
TEST_F(DevserverRest, TheRedactedAndBlurredFlagsAreStoredAndAnOlderRowKeepsTheDefaults) {
    struct Case {
        const char* id;
        const char* start;
        const char* key;  // nullptr: neither key is sent
        json value;
        int status;
        bool redacted;
        bool blurred;
    };
    // The rows lie in different slots with 100 seconds each, so the slot limit plays no part and a
    // refusal comes from the flag's value. The refused values are JSON strings that PostgreSQL
    // does not read as a boolean, and the expected flags beside them go unused.
    const Case cases[] = {
        {kBlockA, "2025-03-10T09:00:00Z", nullptr, nullptr, 201, false, false},
        {kBlockB, "2025-03-10T09:10:00Z", "capture_redacted", true, 201, true, false},
        {"aaaaaaaa-0000-4000-8000-000000000006", "2025-03-10T09:30:00Z", "capture_blurred", true,
         201, false, true},
        {"aaaaaaaa-0000-4000-8000-000000000005", "2025-03-10T09:20:00Z", "capture_redacted",
         "maybe", 400, false, false},
        {"aaaaaaaa-0000-4000-8000-000000000007", "2025-03-10T09:40:00Z", "capture_blurred", "2",
         400, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto row = block(c.id, kDemoLimitedContract, c.start, 100);
        // Without a key the row stays at the twelve keys of block, as an older application sends
        // it.
        if (c.key != nullptr)
            row[c.key] = c.value;
        auto res = upsert(row);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        const json kept = stored(c.id);
        // A flag that cannot be read refuses the row itself; it is not stored with the default in
        // place of the bad value.
        if (c.status != 201) {
            EXPECT_TRUE(kept.is_null());
            continue;
        }
        // Needed before the reads below, because kept is const and a const null value cannot be
        // indexed by key.
        ASSERT_FALSE(kept.is_null());
        EXPECT_EQ(kept["capture_redacted"], c.redacted);
        EXPECT_EQ(kept["capture_blurred"], c.blurred);
    }
    // One row exactly: the block with the blurred flag must not appear, so the two flags are kept
    // apart, and a boolean filter works on the new column.
    const auto rows = select("time_blocks?capture_redacted=eq.true");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], kBlockB);
}
