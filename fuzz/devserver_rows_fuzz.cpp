// Rows and filters a client sends to the development backend's tables, translated into SQL
// for the project's database: every request is answered with rows or an HTTP error, never an
// exception, and the demo user's requests never touch another user's rows. The database is a
// throw-away PostgreSQL cluster with the stand-ins and the migrations, started once.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_check.hpp"
#include "http_util.hpp"
#include "migrated_template.hpp"
#include "pg_database.hpp"
#include "pg_rest.hpp"
#include "seed.hpp"
#include "storage.hpp"
#include "store.hpp"

namespace {

// The same id is written out inside kOthersBlocks, which takes no parameters, so the two must
// change together.
constexpr const char* kOtherUser = "99999999-0000-4000-8000-000000000009";
// Folds the other user's blocks into one string of count, seconds and memos; the single block
// inserted at start-up gives "1:300:theirs". The coalesce calls matter because joining a null with
// || makes the whole string null.
constexpr const char* kOthersBlocks =
    "select count(*)::text || ':' || coalesce(sum(tracked_secs), 0)::text || ':' || "
    "coalesce(string_agg(coalesce(b.memo, ''), ',' order by b.id), '') from public.time_blocks b "
    "join public.contracts c on c.id = b.contract_id where c.user_id = "
    "'99999999-0000-4000-8000-000000000009'";

// Members are destroyed in reverse order, so rest goes before the db it was built on, and both
// connections go before migrated. The pointers also keep that db at one address when the struct is
// moved.
struct Backend {
    std::unique_ptr<quorvel_supabase_test::MigratedTemplate> migrated;
    std::unique_ptr<devserver::Db> store;
    std::unique_ptr<devserver::PgDatabase> owner;  // the database owner, for checks
    std::unique_ptr<devserver::PgDatabase> db;
    std::unique_ptr<devserver::PgRest> rest;
    devserver::Principal demo;
    std::string seeded_ids;  // a uuid[] literal of the rows every input starts from
};

std::unique_ptr<devserver::PgDatabase> connect(const std::string& url) {
    auto db = devserver::PgDatabase::connect(url);
    if (!db)
        std::abort();
    return std::move(db).value();
}

// Gives the first column of the first row as text; no row and an SQL null both come back as "". A
// failing statement aborts the run, so use it only for the target's own SQL and never for SQL made
// from the input.
std::string one_value(devserver::PgDatabase& db, const std::string& sql,
                      const std::vector<devserver::PgParam>& params = {}) {
    const auto rows = db.exec(sql, params);
    if (!rows) {
        fprintf(stderr, "%s: %s\n", sql.c_str(), rows.error().message.c_str());
        std::abort();
    }
    return rows->rows.empty() || !rows->rows[0][0] ? std::string() : *rows->rows[0][0];
}

Backend& backend() {
    // Runs once, on the first input; later inputs share this database, which is why each one must
    // clean up after itself.
    static Backend b = [] {
        std::string dir =
            (std::filesystem::temp_directory_path() / "quorvel-fuzz-devserver-XXXXXX").string();
        // mkdtemp writes the real name over the X's in place, so the path can only be taken from
        // dir afterwards.
        if (mkdtemp(dir.data()) == nullptr)
            std::abort();
        const std::filesystem::path data(dir);
        std::filesystem::create_directories(data / "objects");
        std::filesystem::create_directories(data / "public");
        Backend made;
        made.migrated =
            std::make_unique<quorvel_supabase_test::MigratedTemplate>(QUORVEL_SUPABASE_DIR);
        const std::string url = made.migrated->url(made.migrated->fresh_database());
        made.store = std::make_unique<devserver::Db>(data / "devserver.sqlite3");
        devserver::ObjectStore objects{data / "objects", data / "public"};
        devserver::seed_demo(*made.store, objects);
        // Two connections to one database: requests run on db, checks and cleanup on owner, so
        // session settings left by a request do not reach the checks.
        made.owner = connect(url);
        made.db = connect(url);
        auto catalog = devserver::load_catalog(*made.db);
        if (!catalog)
            std::abort();
        made.rest = std::make_unique<devserver::PgRest>(*made.db, std::move(catalog).value());
        if (!made.rest->import_from(*made.store))
            std::abort();
        const auto user =
            devserver::find_user_by_email(*made.store, std::string(devserver::kDemoEmail));
        if (!user)
            std::abort();
        made.demo = devserver::Principal{*user, 1};
        // Another user with a contract and a block, which no input may change.
        (void)one_value(*made.owner,
                        "with u as (insert into auth.users (id, email) values ($1, "
                        "'other@quorvel.test') returning id), c as (insert into public.contracts "
                        "(id, user_id) select '99999999-1111-4111-8111-111111111111', id from u "
                        "returning id) insert into public.time_blocks (id, contract_id, "
                        "block_start, tracked_secs, source, memo) select "
                        "'99999999-2222-4222-8222-222222222222', id, '2025-03-10T09:00:00Z', "
                        "300, 'tracked', 'theirs' from c",
                        {kOtherUser});
        // Must come after the import and the insert above: the cleanup deletes each block not in
        // this list. The block just inserted also guarantees that the aggregate is not null.
        made.seeded_ids = one_value(*made.owner, "select array_agg(id)::text from time_blocks");
        return made;
    }();
    return b;
}

}  // namespace

// An input is query, table and body, separated by NUL bytes: "select=id", NUL, "contracts", NUL,
// "[]" reads contracts with that query and then writes an empty array. The body is whatever
// follows the second NUL, further NULs included.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Backend& b = backend();
    const auto [first, rest] = quorvel_fuzz::split_at_nul(quorvel_fuzz::as_text(data, size));
    const auto [table_name, body_text] = quorvel_fuzz::split_at_nul(rest);
    // An input without a NUL is all query, and this default still sends it to a real table.
    const std::string table = table_name.empty() ? "time_blocks" : std::string(table_name);
    const auto params = devserver::query_params("/rest/v1/" + table + "?" + std::string(first));
    // Text that is not JSON, an empty body included, gives a discarded value instead of an
    // exception; such inputs only exercise select.
    const auto body = nlohmann::json::parse(body_text, nullptr, /*allow_exceptions=*/false);
    const std::string email(devserver::kDemoEmail);
    const std::string others_before = one_value(*b.owner, kOthersBlocks);

    (void)b.rest->select(b.demo, email, table, params);
    // The same body is sent with and without the merge preference, so the second upsert can meet
    // rows the first has just written.
    if (!body.is_discarded()) {
        (void)b.rest->upsert(b.demo, email, table, params, "resolution=merge-duplicates", body);
        (void)b.rest->upsert(b.demo, email, table, params, "", body);
        (void)b.rest->patch(b.demo, email, table, params, body);
    }
    FUZZ_CHECK(one_value(*b.owner, kOthersBlocks) == others_before);

    // Back to the seeded rows for the next input.
    (void)one_value(*b.owner, "delete from public.time_blocks where id <> all($1::uuid[])",
                    {b.seeded_ids});
    return 0;
}
