// Rows of the offline queue as another build, a restored backup or a damaged disk may have
// left them: every row is read or refused with a queue error, and a row that is read (and so
// would be uploaded) can be removed by the id it was read with, so it is never sent twice.

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "tracker_core/queue.hpp"

namespace {

struct Queue {
    std::filesystem::path file;
    std::unique_ptr<tracker_core::OfflineQueue> queue;
    sqlite3* raw = nullptr;
};

Queue& shared_queue() {
    static Queue q = [] {
        Queue made;
        // In memory when the machine has a RAM disk: the queue syncs every write.
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        std::string dir = (base / "quorvel-fuzz-XXXXXX").string();
        if (mkdtemp(dir.data()) == nullptr)
            std::abort();
        made.file = std::filesystem::path(dir) / "queue.sqlite3";
        auto opened = tracker_core::OfflineQueue::open(made.file);
        if (!opened)
            std::abort();
        made.queue = std::move(opened).value();
        if (sqlite3_open(made.file.c_str(), &made.raw) != SQLITE_OK)
            std::abort();
        sqlite3_busy_timeout(made.raw, 5000);
        return made;
    }();
    return q;
}

// Writes one row whose columns are the input's NUL-separated pieces, as text or, for the
// last one, as the screenshot's bytes; SQLite's column affinities do the rest.
void insert_row(sqlite3* db, std::string_view input) {
    static constexpr const char* kColumns[] = {"id",
                                               "contract_id",
                                               "block_start",
                                               "tracked_secs",
                                               "source",
                                               "memo",
                                               "active_window_title",
                                               "screenshot_path",
                                               "thumbnail_path",
                                               "screenshot_missing",
                                               "capture_withheld",
                                               "captured_at",
                                               "active_minutes",
                                               "minutes_json",
                                               "screenshot_bytes"};
    std::string sql = "INSERT OR REPLACE INTO pending_blocks (";
    std::string values = ") VALUES (";
    for (std::size_t i = 0; i < std::size(kColumns); ++i) {
        sql += (i ? ", " : "") + std::string(kColumns[i]);
        values += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    sql += values + ")";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        std::abort();
    for (int i = 0; i < static_cast<int>(std::size(kColumns)); ++i) {
        const auto [piece, rest] = quorvel_fuzz::split_at_nul(input);
        input = rest;
        const bool last = i + 1 == static_cast<int>(std::size(kColumns));
        if (last)
            sqlite3_bind_blob(statement, i + 1, piece.data(), static_cast<int>(piece.size()),
                              SQLITE_TRANSIENT);
        else
            sqlite3_bind_text(statement, i + 1, piece.data(), static_cast<int>(piece.size()),
                              SQLITE_TRANSIENT);
    }
    sqlite3_step(statement);  // a NOT NULL or key violation simply leaves the table empty
    sqlite3_finalize(statement);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Queue& q = shared_queue();
    sqlite3_exec(q.raw, "DELETE FROM pending_blocks", nullptr, nullptr, nullptr);
    insert_row(q.raw, quorvel_fuzz::as_text(data, size));

    const auto all = q.queue->pending();
    const auto first = q.queue->next_pending(std::nullopt);
    FUZZ_CHECK(all.ok() == first.ok());
    if (!first || !first->has_value())
        return 0;
    FUZZ_CHECK(all->size() == 1);
    const tracker_core::Uuid id = (*first)->block.block.id;
    FUZZ_CHECK(q.queue->mark_synced(id).ok());
    const auto left = q.queue->pending_count();
    FUZZ_CHECK(left.ok() && *left == 0);
    return 0;
}
