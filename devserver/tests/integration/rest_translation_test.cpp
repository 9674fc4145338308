// The REST layer in front of the project's database: every request shape the application
// sends, every filter operator and the refusals, each answered by PostgreSQL under the
// migrations; and a rule changed only in a migration changes the answer.

#include <gtest/gtest.h>

#include <fstream>

#include "devserver_process.hpp"

using nlohmann::json;
using quorvel_devserver_test::DevserverConfig;
using quorvel_devserver_test::DevserverProcess;
using quorvel_devserver_test::kDemoLimitedContract;
using quorvel_devserver_test::kDemoPlainContract;
using quorvel_supabase_test::shared_template;

namespace {

// Sends HTTP requests to a devserver process backed by a fresh PostgreSQL database and compares
// status, error code and message with fixed expectations. The fixture signs in two users, writes
// four rows for A through the REST path and one contract with one block for B through psql. The
// tests then go through tables of cases with the helpers post, patch and get, which send A's
// token. What was really written is read back through the admin endpoint or psql, because a status
// alone does not show whether a row changed. The last two tests alter a policy or a constraint in
// the database and expect different answers from the same server binary.
constexpr const char* kStrangerEmail = "stranger@quorvel.test";
// Fixed ids let the tests name B's contract and block directly in a query, without looking them up
// first.
constexpr const char* kStrangerContract = "55555555-5555-4555-8555-555555555555";
constexpr const char* kStrangerBlock = "bbbbbbbb-5555-4555-8555-555555555555";

// Builds a complete row with the same nine keys each time, "captured_at" included as an explicit
// null. Rows sent in one batch must have the same keys, so SetUp changes values and leaves the
// keys alone. Tests that need a faulty row start from this one and erase, add or overwrite a key.
json block(const std::string& id, const std::string& contract, const std::string& start,
           int tracked_secs) {
    return {{"id", id},
            {"contract_id", contract},
            {"block_start", start},
            {"tracked_secs", tracked_secs},
            {"source", "tracked"},
            {"memo", "memo"},
            {"screenshot_missing", false},
            {"capture_withheld", false},
            {"captured_at", nullptr}};
}

// Pads the number to the twelve digits of a UUID's last group: id_of(20) ends in "000000000020". A
// non-negative int has at most ten digits, so the subtraction cannot go below zero. A minus sign
// would make the id malformed, so n must not be negative.
std::string id_of(int n) {
    const std::string digits = std::to_string(n);
    return "aaaaaaaa-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// A devserver on a database of its own. The demo user ("A") has blocks 1..4 on the demo
// contracts; another user ("B") has one contract and one block, written as the database
// owner, as the portal's service writes would be.
class RestTranslation : public ::testing::Test {
  protected:
    // Each test gets its own database, so rows, policies and constraints changed by one test do
    // not reach another.
    RestTranslation() : database_(shared_template(QUORVEL_SUPABASE_DIR).fresh_database()) {}

    // Stores A's blocks through the REST endpoint, then B's rows as SQL. The four tracked_secs
    // values differ, which lets the filter test recognise a row by that number alone. The start
    // times are one day apart, which serves the range filter in the same way.
    void SetUp() override {
        const struct {
            int n;
            const char* contract;
            const char* start;
            int secs;
        } rows[] = {{1, kDemoLimitedContract, "2025-03-10T09:00:00Z", 100},
                    {2, kDemoLimitedContract, "2025-03-11T09:00:00Z", 200},
                    {3, kDemoPlainContract, "2025-03-12T09:00:00Z", 300},
                    {4, kDemoPlainContract, "2025-03-13T09:00:00Z", 400}};
        json batch = json::array();
        for (const auto& r : rows)
            batch.push_back(block(id_of(r.n), r.contract, r.start, r.secs));
        // Only block 4 has a capture time, so "captured_at=is.null" must return 100, 200 and 300.
        batch[3]["captured_at"] = "2025-03-13T09:09:00Z";
        // Only block 3 has this flag set, so "is.true" must return 300 alone and "is.false" the
        // other three.
        batch[2]["screenshot_missing"] = true;
        ASSERT_EQ(post(batch, "merge-duplicates")->status, 201);

        // Signing in gives only a token, but the contract row needs the user's id, so the id is
        // asked for with that token before the SQL is put together.
        const auto stranger = server_.sign_in(kStrangerEmail).access_token;
        auto me = server_.client().Get("/auth/v1/user", server_.supabase_headers(stranger));
        ASSERT_TRUE(me);
        const std::string b = json::parse(me->body).at("id");
        // The user comes first because the contract refers to it, and the contract before the
        // block for the same reason. "on conflict do nothing" lets the statement pass when the
        // user row is already there. The doubled quote is SQL escaping: the stored memo is "B's
        // memo", the text later tests compare with.
        psql("insert into auth.users (id, email) values ('" + b + "', '" + kStrangerEmail +
             "') on conflict do nothing; insert into public.contracts (id, user_id, title) values "
             "('" +
             kStrangerContract + "', '" + b +
             "', 'B''s'); insert into public.time_blocks (id, contract_id, block_start, "
             "tracked_secs, source, memo) values ('" +
             kStrangerBlock + "', '" + kStrangerContract +
             "', '2025-03-10T09:00:00Z', 500, 'tracked', 'B''s memo')");
    }

    // ASSERT_EQ needs a function returning void. A failure leaves only this helper and marks the
    // test as failed; the caller goes on with its next line.
    void psql(const std::string& sql) {
        const auto done = shared_template(QUORVEL_SUPABASE_DIR).psql(sql, database_);
        ASSERT_EQ(done.exit_status, 0) << done.output;
    }

    // Sends a row or an array of rows as A. With an empty resolution the request is a plain
    // insert, so an id already in use is a conflict and not an upsert.
    httplib::Result post(const json& body, const std::string& resolution = "",
                         const std::string& query = "on_conflict=id") {
        auto headers = server_.supabase_headers(token_);
        // For "merge-duplicates" the header reads "resolution=merge-duplicates,return=minimal".
        // "return=minimal" asks for no rows back, which is why the tests read results with
        // stored().
        headers.emplace("Prefer", (resolution.empty() ? "" : "resolution=" + resolution + ",") +
                                      "return=minimal");
        return server_.client().Post(("/rest/v1/time_blocks?" + query).c_str(), headers,
                                     body.dump(), "application/json");
    }
    httplib::Result patch(const std::string& query, const json& body) {
        return server_.client().Patch(("/rest/v1/time_blocks?" + query).c_str(),
                                      server_.supabase_headers(token_), body.dump(),
                                      "application/json");
    }
    httplib::Result get(const std::string& table_and_query) {
        return server_.client().Get(("/rest/v1/" + table_and_query).c_str(),
                                    server_.supabase_headers(token_));
    }
    // Looks a row up through the admin endpoint and not with A's token, so it also finds B's
    // block. A missing row gives JSON null, which the tests compare with nullptr. Taking a key of
    // that temporary null gives null again, so a check on a missing row fails its comparison and
    // does not throw.
    json stored(const std::string& id) {
        for (const auto& row : server_.admin_get("/__admin/time_blocks")) {
            if (row["id"] == id)
                return row;
        }
        return nullptr;
    }

    // Members are initialised in the order they are declared: the database name, then the server
    // that connects to it, then the token that the server issues. Reordering them would use a
    // member before it exists.
    std::string database_;
    // The lambda is called on the spot to fill in the config, as the URL depends on database_ and
    // is known only when the fixture is built.
    DevserverProcess server_{[this] {
        DevserverConfig cfg;
        cfg.database_url = shared_template(QUORVEL_SUPABASE_DIR).url(database_);
        return cfg;
    }()};
    std::string token_ = server_.sign_in().access_token;
};

// Compares whole lists, so both the selection and the order count. Cases expecting more than one
// row name an order, because PostgreSQL promises none without it; the others expect a single row.
TEST_F(RestTranslation, EveryFilterOperatorSelectsTheRowsPostgresSelects) {
    // Two filters on one column must both hold: from 2025-03-11 up to but not including 2025-03-13
    // leaves blocks 2 and 3, so {200, 300}. For the paging case the sorted list is 100, 200, 300,
    // 400; offset 1 skips 100 and limit 2 keeps 200 and 300.
    const struct {
        std::string query;
        std::vector<int> tracked;  // in the order asked for
    } cases[] = {
        {"tracked_secs=eq.200", {200}},
        {"tracked_secs=neq.200&order=tracked_secs", {100, 300, 400}},
        {"tracked_secs=gt.200&order=tracked_secs", {300, 400}},
        {"tracked_secs=gte.200&order=tracked_secs", {200, 300, 400}},
        {"tracked_secs=lt.200", {100}},
        {"tracked_secs=lte.200&order=tracked_secs.desc", {200, 100}},
        {"captured_at=is.null&order=tracked_secs", {100, 200, 300}},
        {"screenshot_missing=is.true", {300}},
        {"screenshot_missing=is.false&order=block_start.desc", {400, 200, 100}},
        {"block_start=gte.2025-03-11&block_start=lt.2025-03-13&order=block_start", {200, 300}},
        {"contract_id=eq." + std::string(kDemoPlainContract) + "&order=tracked_secs.desc&limit=1",
         {400}},
        {"order=tracked_secs&limit=2&offset=1", {200, 300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // The demo seed's blocks are recent; these are from 2025.
        auto res = get("time_blocks?select=tracked_secs&block_start=lt.2026-01-01&" + c.query);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        std::vector<int> got;
        for (const auto& row : json::parse(res->body)) {
            // The select names one column, so a row with more keys means that select was not
            // applied.
            EXPECT_EQ(row.size(), 1u) << row;
            got.push_back(row.at("tracked_secs"));
        }
        EXPECT_EQ(got, c.tracked);
    }
}

// Runs accepted and refused writes in turn against one database, then checks what is stored. The
// order matters where a case builds on earlier rows. Refused new rows have ids of their own, 7 to
// 11, so that finding one of them afterwards means a refusal still wrote something.
TEST_F(RestTranslation, RequestsTheApplicationSendsAreAnsweredAsTheRealServiceAnswers) {
    // Same id as block 1 but 150 seconds in place of 100, so a merge shows in both the memo and
    // the number. The same body is sent again without a resolution, where the existing id must
    // give 409.
    json merged = block(id_of(1), kDemoLimitedContract, "2025-03-10T09:00:00Z", 150);
    merged["memo"] = "merged";
    // Has the id of block 2 with another memo; after ignore-duplicates the old memo must still be
    // there.
    json ignored = block(id_of(2), kDemoLimitedContract, "2025-03-11T09:00:00Z", 250);
    ignored["memo"] = "ignored";
    json no_flags = block(id_of(5), kDemoPlainContract, "2025-03-14T09:00:00Z", 60);
    // Erasing the keys differs from sending null: a left-out column takes its default, while an
    // explicit null would be stored or refused as null.
    no_flags.erase("screenshot_missing");
    no_flags.erase("capture_withheld");
    // PostgreSQL reads a JSON value through its text, as the REST service hands it over.
    json as_text = block(id_of(6), kDemoPlainContract, "2025-03-15T09:00:00Z", 0);
    // Each value has a JSON type other than its column's: "120" must be stored as the number 120,
    // 7 as the text "7" and "true" as a boolean.
    as_text["tracked_secs"] = "120";
    as_text["memo"] = 7;
    as_text["screenshot_missing"] = "true";
    json missing_secs = block(id_of(7), kDemoPlainContract, "2025-03-16T09:00:00Z", 0);
    // Leaving out this column ends in 23502, the not-null violation, in contrast to the two flags
    // above, which have defaults.
    missing_secs.erase("tracked_secs");
    json unknown_key = block(id_of(8), kDemoPlainContract, "2025-03-16T09:00:00Z", 60);
    unknown_key["user_id"] = "x";
    // The two rows differ in their keys, as the second lacks both flags. The batch is refused as a
    // whole, so row 9 must not appear although it is complete by itself.
    json other_keys =
        json::array({block(id_of(9), kDemoPlainContract, "2025-03-17T09:00:00Z", 1), no_flags});
    // A new id on a contract of B's: the row policy refuses the insert itself.
    json on_b = block(id_of(10), kStrangerContract, "2025-03-18T09:00:00Z", 60);
    // The reverse of the case before: the contract is A's own, but the id is that of B's block.
    // The conflict would turn the insert into an update of a row A may not touch.
    json onto_b = block(kStrangerBlock, kDemoPlainContract, "2025-03-19T09:00:00Z", 60);
    json bad_uuid = block("not-a-uuid", kDemoPlainContract, "2025-03-19T09:00:00Z", 60);
    // Starts at the same moment as block 1, on the other contract. Block 1 holds 150 seconds by
    // then, since the merge case ran earlier, and these 600 on top are answered with a check
    // violation.
    json over_slot = block(id_of(11), kDemoPlainContract, "2025-03-10T09:00:00Z", 600);

    const struct {
        const char* name;
        json body;
        std::string resolution;
        std::string query;
        int status;
        const char* code;  // "" for a success
    } cases[] = {
        {"upsert merges by id", merged, "merge-duplicates", "on_conflict=id", 201, ""},
        {"ignore-duplicates keeps the row", ignored, "ignore-duplicates", "on_conflict=id", 201,
         ""},
        {"left-out columns take their defaults", no_flags, "merge-duplicates", "on_conflict=id",
         201, ""},
        {"text the column's type reads", as_text, "merge-duplicates", "on_conflict=id", 201, ""},
        {"a duplicate without resolution", merged, "", "", 409, "23505"},
        {"a conflict target without a constraint", merged, "merge-duplicates", "on_conflict=memo",
         400, "42P10"},
        {"a missing key", missing_secs, "merge-duplicates", "on_conflict=id", 400, "23502"},
        {"an unknown key", unknown_key, "merge-duplicates", "on_conflict=id", 400, "PGRST204"},
        {"rows with other keys", other_keys, "merge-duplicates", "on_conflict=id", 400, "PGRST102"},
        {"a malformed uuid", bad_uuid, "merge-duplicates", "on_conflict=id", 400, "22P02"},
        {"A writes on B's contract", on_b, "merge-duplicates", "on_conflict=id", 403, "42501"},
        {"A merges onto B's row", onto_b, "merge-duplicates", "on_conflict=id", 403, "42501"},
        {"over the slot", over_slot, "merge-duplicates", "on_conflict=id", 400, "23514"},
    };
    // The status is checked with EXPECT, so one wrong answer does not hide the remaining cases. A
    // request without any answer ends the test, since there is nothing to read from it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = post(c.body, c.resolution, c.query);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        // Only refusals are parsed, because a successful write with "return=minimal" has no JSON
        // body to read.
        if (*c.code != '\0') {
            EXPECT_EQ(json::parse(res->body).at("code"), c.code) << res->body;
        }
    }
    EXPECT_EQ(stored(id_of(1))["memo"], "merged");
    EXPECT_EQ(stored(id_of(1))["tracked_secs"], 150);
    EXPECT_EQ(stored(id_of(2))["memo"], "memo");
    EXPECT_EQ(stored(id_of(5))["screenshot_missing"], false);
    EXPECT_EQ(stored(id_of(6))["tracked_secs"], 120);
    EXPECT_EQ(stored(id_of(6))["memo"], "7");
    EXPECT_EQ(stored(id_of(6))["screenshot_missing"], true);
    for (const int refused : {7, 8, 9, 10, 11})
        EXPECT_EQ(stored(id_of(refused)), nullptr) << refused;
    // The contract is checked as well as the memo, since the refused merge would have moved the
    // block to A's contract.
    EXPECT_EQ(stored(kStrangerBlock)["memo"], "B's memo");
    EXPECT_EQ(stored(kStrangerBlock)["contract_id"], kStrangerContract);
}

// Covers changes and reads by A. Rows hidden by a policy do not cause an error: they are left out
// of the match, so the answer looks like a success that touched nothing.
TEST_F(RestTranslation, PatchAndReadsAreRefusedOrConfinedAsTheRealServiceDoes) {
    // The patch on B's block expects 204 like the one on A's own, because zero matching rows is no
    // failure. Only the look at the stored memo further down tells the two apart. The value 601 is
    // refused by a check and null by the not-null rule.
    const struct {
        std::string query;
        json body;
        int status;
        const char* code;
    } patches[] = {
        {"id=eq." + id_of(1), {{"deleted_at", "2025-03-10T10:00:00Z"}}, 204, ""},
        {"id=eq." + std::string(kStrangerBlock), {{"memo", "A was here"}}, 204, ""},
        {"id=eq.not-a-uuid", {{"memo", "x"}}, 400, "22P02"},
        {"id=eq." + id_of(2), {{"nope", 1}}, 400, "PGRST204"},
        {"id=eq." + id_of(2), {{"tracked_secs", 601}}, 400, "23514"},
        {"id=eq." + id_of(2), {{"tracked_secs", nullptr}}, 400, "23502"},
    };
    for (const auto& c : patches) {
        SCOPED_TRACE(c.query + " " + c.body.dump());
        auto res = patch(c.query, c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        if (*c.code != '\0') {
            EXPECT_EQ(json::parse(res->body).at("code"), c.code) << res->body;
        }
    }
    // PostgreSQL gives the time back in its own form, so the "Z" that was sent returns as
    // "+00:00".
    EXPECT_EQ(stored(id_of(1))["deleted_at"], "2025-03-10T10:00:00+00:00");
    EXPECT_EQ(stored(kStrangerBlock)["memo"], "B's memo");
    // Still the value from SetUp, so none of the refused patches on block 2 left a partial change.
    EXPECT_EQ(stored(id_of(2))["tracked_secs"], 200);

    // The message is compared too, as an unknown column gives the same code and text whether it
    // stands in a filter or in the select list.
    const struct {
        std::string query;
        int status;
        const char* code;
        const char* message;
    } reads[] = {
        {"time_blocks?id=eq.not-a-uuid", 400, "22P02",
         "invalid input syntax for type uuid: \"not-a-uuid\""},
        {"time_blocks?nope=eq.1", 400, "42703", "column time_blocks.nope does not exist"},
        {"time_blocks?select=id,nope", 400, "42703", "column time_blocks.nope does not exist"},
        {"time_blocks?memo=xx.1", 400, "PGRST100", "failed to parse filter (xx.1)"},
        {"nope", 404, "PGRST205", "Could not find the table 'public.nope' in the schema cache"},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(c.query);
        auto res = get(c.query);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        const auto body = json::parse(res->body);
        EXPECT_EQ(body.at("code"), c.code);
        EXPECT_EQ(body.at("message"), c.message);
    }
    // User A sees none of B's rows, in tables or totals.
    for (const std::string& table :
         {"time_blocks?id=eq." + std::string(kStrangerBlock),
          "contracts?id=eq." + std::string(kStrangerContract),
          "contract_daily_totals?contract_id=eq." + std::string(kStrangerContract)}) {
        SCOPED_TRACE(table);
        auto res = get(table);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        // Hidden rows read as an empty list with status 200, the same answer as for an id that
        // does not exist.
        EXPECT_EQ(json::parse(res->body), json::array());
    }
}

// Object rows go into storage.objects as the caller, so the bucket's policies decide, also
// a policy changed only in a migration.
TEST_F(RestTranslation, ObjectRowsAreWrittenUnderTheBucketPolicies) {
    // Returns the outcome as text, so that a plain HTTP status and a code taken from the error
    // body can be compared alike. The lambda returns a value, which rules out ASSERT; it therefore
    // records the failure with EXPECT and returns by hand.
    const auto upload = [&](const std::string& path) {
        // The body's length is given as 16 because the text contains zero bytes; without it the
        // string would end after "RIFF".
        auto res = server_.client().Post(("/storage/v1/object/tracker-screenshots/" + path).c_str(),
                                         server_.supabase_headers(token_),
                                         std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp");
        EXPECT_TRUE(res);
        if (!res)
            return std::string("no answer");
        // The storage form: HTTP 400 with the real code in "statusCode".
        return res->status == 400 ? json::parse(res->body).at("statusCode").get<std::string>()
                                  : std::to_string(res->status);
    };
    // Gives the owner's email as psql prints it, with a line break at the end, or an empty string
    // when no row has that name.
    const auto owner_of = [&](const std::string& path) {
        const auto out = shared_template(QUORVEL_SUPABASE_DIR)
                             .psql(
                                 "select u.email from storage.objects o join auth.users u on "
                                 "u.id = o.owner where o.name = '" +
                                     path + "'",
                                 database_);
        EXPECT_EQ(out.exit_status, 0) << out.output;
        return out.output;
    };
    const std::string mine = std::string(kDemoPlainContract) + "/2025/a.webp";
    EXPECT_EQ(upload(mine), "200");
    EXPECT_EQ(owner_of(mine), std::string(quorvel_devserver_test::kDemoEmail) + "\n");
    // Differs from the accepted path only in the leading contract id, so the 403 comes from whose
    // contract it is.
    const std::string theirs = std::string(kStrangerContract) + "/2025/a.webp";
    EXPECT_EQ(upload(theirs), "403");
    EXPECT_EQ(owner_of(theirs), "");

    // "with check (false)" accepts no new row, so the kind of upload that just succeeded must now
    // fail. The server is not restarted here.
    psql(
        "drop policy tracker_screenshots_insert_own on storage.objects; "
        "create policy tracker_screenshots_insert_own on storage.objects for insert "
        "to authenticated with check (false)");
    // A new name, so the refusal cannot come from an object that already exists.
    const std::string later = std::string(kDemoPlainContract) + "/2025/b.webp";
    EXPECT_EQ(upload(later), "403");
    EXPECT_EQ(owner_of(later), "");
    // Neither a row nor the bytes may remain after a refused upload.
    EXPECT_EQ(server_.object_bytes(later), std::nullopt);
}

// No rule lives in the devserver: a migration that narrows a check constraint and adds a
// column changes its answers after a restart, with no change to its code.
TEST_F(RestTranslation, ARuleChangedOnlyInAMigrationChangesTheAnswer) {
    // 400 seconds is accepted under the first constraint and lies above the later limit of 300, so
    // the same amount gives 201 before the change and 400 after it.
    const json row = block(id_of(20), kDemoPlainContract, "2025-04-01T09:00:00Z", 400);
    auto before = post(row, "merge-duplicates");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 201) << before->body;

    const auto file = server_.data_dir() / "20990101000000_shorter_blocks.sql";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before psql reads it. "not valid" is needed because blocks 4 and 20 already hold 400
    // seconds, and checking existing rows would make the change fail.
    std::ofstream(file)
        << "alter table public.time_blocks drop constraint time_blocks_tracked_secs_range,\n"
           "  add constraint time_blocks_tracked_secs_range check (tracked_secs between 0 and 300) "
           "not valid;\n"
           "alter table public.time_blocks add column billable boolean not null default true;\n";
    const auto applied = shared_template(QUORVEL_SUPABASE_DIR).psql_file(file, database_);
    ASSERT_EQ(applied.exit_status, 0) << applied.output;
    server_.restart();
    // The helpers send token_, so it is renewed from the restarted server before the next request.
    token_ = server_.sign_in().access_token;

    // Uses a new id and start time, so that the narrowed constraint is the only thing to refuse
    // it.
    auto after =
        post(block(id_of(21), kDemoPlainContract, "2025-04-02T09:00:00Z", 400), "merge-duplicates");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 400) << after->body;
    // The whole body is compared, so an additional key or a filled "details" or "hint" would fail
    // as well.
    EXPECT_EQ(json::parse(after->body),
              json({{"code", "23514"},
                    {"details", nullptr},
                    {"hint", nullptr},
                    {"message",
                     "new row for relation \"time_blocks\" violates check constraint "
                     "\"time_blocks_tracked_secs_range\""}}));
    // Block 20 was written before the column existed, so the value true comes from the default
    // that the new column gives to existing rows.
    auto column = get("time_blocks?select=billable&id=eq." + id_of(20));
    ASSERT_TRUE(column);
    EXPECT_EQ(column->status, 200) << column->body;
    EXPECT_EQ(json::parse(column->body), json::parse(R"([{"billable":true}])"));
}

}  // namespace
