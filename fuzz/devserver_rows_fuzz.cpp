// Rows and filters a client sends to the development backend's tables: every request is
// answered with rows or an HTTP error, never an exception, and the demo user's writes land
// only in the tables and rows that user may touch.

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_check.hpp"
#include "http_util.hpp"
#include "rest.hpp"
#include "seed.hpp"
#include "storage.hpp"
#include "store.hpp"

namespace {

struct Backend {
    std::unique_ptr<devserver::Db> db;
    devserver::ObjectStore objects;
    devserver::Principal demo;
};

Backend& backend() {
    static Backend b = [] {
        std::string dir =
            (std::filesystem::temp_directory_path() / "quorvel-fuzz-devserver-XXXXXX").string();
        if (mkdtemp(dir.data()) == nullptr)
            std::abort();
        const std::filesystem::path data(dir);
        std::filesystem::create_directories(data / "objects");
        std::filesystem::create_directories(data / "public");
        Backend made;
        made.db = std::make_unique<devserver::Db>(data / "devserver.sqlite3");
        made.objects = devserver::ObjectStore{data / "objects", data / "public"};
        devserver::seed_demo(*made.db, made.objects);
        const auto user =
            devserver::find_user_by_email(*made.db, std::string(devserver::kDemoEmail));
        if (!user)
            std::abort();
        made.demo = devserver::Principal{*user, 1};
        return made;
    }();
    return b;
}

std::int64_t count(const devserver::Db& db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.handle(), sql, -1, &statement, nullptr) != SQLITE_OK)
        std::abort();
    std::int64_t n = -1;
    if (sqlite3_step(statement) == SQLITE_ROW)
        n = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return n;
}

constexpr const char* kOthersBlocks =
    "SELECT COUNT(*) FROM time_blocks b JOIN contracts c ON c.id = b.contract_id "
    "WHERE c.user_id <> (SELECT id FROM users WHERE email = 'demo@quorvel.test')";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Backend& b = backend();
    const auto [first, rest] = quorvel_fuzz::split_at_nul(quorvel_fuzz::as_text(data, size));
    const auto [table_name, body_text] = quorvel_fuzz::split_at_nul(rest);
    const std::string table = table_name.empty() ? "time_blocks" : std::string(table_name);
    const auto params = devserver::query_params("/rest/v1/" + table + "?" + std::string(first));
    const auto body = nlohmann::json::parse(body_text, nullptr, /*allow_exceptions=*/false);
    const std::int64_t others_before = count(*b.db, kOthersBlocks);
    const std::int64_t last_row = count(*b.db, "SELECT COALESCE(MAX(rowid), 0) FROM time_blocks");

    (void)devserver::rest_select(*b.db, b.demo, table, params);
    if (!body.is_discarded()) {
        (void)devserver::rest_upsert(*b.db, b.demo, table, params, "resolution=merge-duplicates",
                                     body);
        (void)devserver::rest_upsert(*b.db, b.demo, table, params, "", body);
        (void)devserver::rest_patch(*b.db, b.demo, table, params, body);
    }
    FUZZ_CHECK(count(*b.db, kOthersBlocks) == others_before);

    // Back to the seeded rows for the next input.
    const std::string cleanup = "DELETE FROM time_blocks WHERE rowid > " + std::to_string(last_row);
    sqlite3_exec(b.db->handle(), cleanup.c_str(), nullptr, nullptr, nullptr);
    return 0;
}
