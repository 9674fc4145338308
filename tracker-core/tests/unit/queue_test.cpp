/*
 * Drives OfflineQueue against real SQLite files and checks what it stores, reads back, removes and
 * reports. Tests put blocks in through the queue, or write rows and whole tables through a second
 * raw connection, then read through pending() and the one-at-a-time next_pending() walk, which
 * should agree on order and content unless a block is refused or belongs to another account. Later
 * tests cover upgrades of older tables, locks held elsewhere and files that cannot be read. Most
 * tests work on one path in the fixture's folder, so a connection is often closed by its scope
 * before the next one opens the file.
 */
#include "tracker_core/queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "locking_process.hpp"
#include "temp_dir.hpp"
#include "tracker_core/logging.hpp"

namespace tracker_core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test_support::LockingProcess;
using test_support::TempDir;

// A second, independent connection to the queue's file, for arranging and inspecting rows.
class RawDb {
  public:
    // sqlite3_open creates the file when it is absent, which lets a test lay down a table of its
    // own before the queue opens the path for the first time.
    explicit RawDb(const fs::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
    }
    // Closing ends any transaction and lock of this connection, so tests put a RawDb in its own
    // braces when the queue is to find the file free.
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // The error text belongs to SQLite and has to be released with sqlite3_free, so it is copied
    // into a std::string first. The exception carries the statement and makes GoogleTest fail the
    // test that ran it.
    void exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : "?";
            sqlite3_free(message);
            throw std::runtime_error(text + " in: " + sql);
        }
    }

    // Every row of a query, each column as its text (or "NULL").
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        // The lambda captures nothing so that it converts to the plain function pointer SQLite
        // takes; the result vector travels through the void pointer instead. Returning 0 continues
        // the query, while any other value would abort it.
        auto collect = [](void* sink, int n, char** values, char**) {
            auto& rows = *static_cast<std::vector<std::vector<std::string>>*>(sink);
            rows.emplace_back();
            for (int i = 0; i < n; ++i)
                rows.back().emplace_back(values[i] ? values[i] : "NULL");
            return 0;
        };
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), collect, &out, &message) != SQLITE_OK) {
            std::string text = message ? message : "?";
            sqlite3_free(message);
            throw std::runtime_error(text + " in: " + sql);
        }
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
};

// The lines logged to the queue's target while it is alive.
class LogCapture {
  public:
    // The defaulted comparison lets a test compare the whole list of captured lines, with level
    // and target, in one expectation.
    struct Line {
        spdlog::level::level_enum level;
        std::string target;
        std::string text;
        bool operator==(const Line&) const = default;
    };

    // Attaches a sink to the logger that the queue writes to. The ring holds the last 64 lines and
    // drops older ones. spdlog does not lock a logger's sink list, so create and destroy a capture
    // only while no other thread logs to this target.
    LogCapture()
        : logger_(logger("tracker_core::queue")),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        logger_->sinks().push_back(sink_);
    }
    // Removes just this object's sink, found by pointer, and leaves the others in place. Otherwise
    // the sink would stay attached to the logger after the capture is gone and go on collecting
    // lines.
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Takes the raw messages, oldest first, without the pattern formatting of a sink, so the text
    // is exactly what was logged. Name and payload are copied into strings of their own because
    // the messages end with the loop.
    std::vector<Line> lines() {
        std::vector<Line> out;
        for (const auto& msg : sink_->last_raw()) {
            out.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                           std::string(msg.payload.begin(), msg.payload.end())});
        }
        return out;
    }

  private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so a failed comparison of log lines
// prints their text and not a dump of bytes.
void PrintTo(const LogCapture::Line& line, std::ostream* os) {
    *os << spdlog::level::to_string_view(line.level).data() << " " << line.target << ": "
        << line.text;
}

// Names each parameterised case after its `name` field.
struct CaseName {
    // Works for any case type with a name field. GoogleTest requires these names to be unique
    // within a suite and to hold only letters, digits and underscores.
    template <typename P>
    std::string operator()(const ::testing::TestParamInfo<P>& param) const {
        return param.param.name;
    }
};

Instant at(std::string_view text) {
    return parse_rfc3339_instant(text).value();
}

const Uuid kContract = Uuid::parse("5f0c1b2a-3d4e-4f60-8a7b-9c0d1e2f3a4b").value();

// Byte i is seed + 31 * i modulo 256: seed 1 gives 1, 32, 63 and so on, wrapping to 24 at i = 9.
// As 31 is odd, any 256 bytes in a row hold each value once, zero included, so an image cut at a
// zero byte or read as text would not compare equal.
Bytes pattern_bytes(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(seed + i * 31);
    return out;
}

// A block with every field set, starting at the given slot.
FinalizedBlock full_block(std::string_view start) {
    // The id is new on each call, so two blocks of the same slot do not collide on the primary
    // key; a test has to keep the returned block to compare with it later. capture_redacted and
    // capture_blurred keep their defaults here.
    FinalizedBlock f;
    f.block.id = Uuid::new_v4();
    f.block.contract_id = kContract;
    f.block.block_start = at(start);
    f.block.tracked_secs = 540;
    f.block.source = BlockSource::Manual;
    f.block.memo = "Refactoring the parser";
    f.block.active_window_title = "editor — main.cpp";
    f.block.screenshot_path = "c/2026-03-14/x.webp";
    f.block.thumbnail_path = "c/2026-03-14/x-thumb.webp";
    f.block.screenshot_missing = true;
    f.block.capture_withheld = true;
    // 599.25 seconds after the start, so a block of 10:20:00 is captured at 10:29:59.250. The
    // fraction shows whether times below a second survive storage.
    f.block.captured_at =
        f.block.block_start + std::chrono::seconds(599) + std::chrono::milliseconds(250);
    f.screenshot_bytes = pattern_bytes(4096, 1);
    f.thumbnail_bytes = pattern_bytes(300, 2);
    return f;
}

// A block with only the required fields.
FinalizedBlock bare_block(std::string_view start) {
    // The images stay unset, which the queue stores as NULL; that differs from an image that is
    // present but has no bytes.
    FinalizedBlock f;
    f.block.id = Uuid::new_v4();
    f.block.contract_id = kContract;
    f.block.block_start = at(start);
    f.block.tracked_secs = 600;
    return f;
}

// Keeps the order of the blocks, so comparing two id lists checks the order of a read as well as
// its content.
std::vector<Uuid> ids_of(const std::vector<FinalizedBlock>& blocks) {
    std::vector<Uuid> out;
    for (const auto& b : blocks)
        out.push_back(b.block.id);
    return out;
}

// The value of a queue result; an error fails the test with its display text.
template <typename T>
T must(QueueResult<T> r) {
    // Moving out of the result lets must() return move-only values such as the queue's unique_ptr.
    // Use it only on the test's own thread: an exception leaving a std::jthread function ends the
    // process.
    if (!r)
        throw std::runtime_error(r.error().message());
    return std::move(r).value();
}

// GoogleTest builds a new fixture for each test, so every test has its own folder. The folder is a
// member and therefore outlives the queues and raw connections that are locals of the test body.
class QueueTest : public ::testing::Test {
  protected:
    fs::path db_path() const { return dir_.path() / "queue.sqlite3"; }

    std::unique_ptr<OfflineQueue> open_queue() { return must(OfflineQueue::open(db_path())); }

    static std::vector<FinalizedBlock> pending(OfflineQueue& q) { return must(q.pending()); }

    // Every block reachable with next_pending, one call at a time from the start; a walk
    // that does not end is cut off and fails.
    static std::vector<FinalizedBlock> walk(OfflineQueue& q) {
        std::vector<FinalizedBlock> out;
        std::optional<QueueCursor> cursor;
        // Each call passes the cursor of the previous block. No cursor means the beginning, and an
        // empty optional inside a successful result means the end; must() turns an error into an
        // exception.
        while (auto next = must(q.next_pending(cursor))) {
            if (out.size() > 10'000)
                throw std::runtime_error("next_pending walk does not end");
            out.push_back(std::move(next->block));
            cursor = std::move(next->cursor);
        }
        return out;
    }

    TempDir dir_;
};

// ---- round trip ------------------------------------------------------------------------

struct RoundTripCase {
    // The block comes from a function so that it is built, with its random id, when the test runs
    // and not when the suite is registered.
    const char* name;
    std::function<FinalizedBlock()> make;
    const char* blob_types;  // typeof() of the two BLOB columns as stored
};
// Without this GoogleTest would describe a case by its raw bytes, pointers included, in listings
// and failures.
void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.name;
}

class QueueRoundTrip : public QueueTest, public ::testing::WithParamInterface<RoundTripCase> {};

// Compares whole blocks through both read paths, then looks at the column types in the file. The
// blocks alone would not show whether an absent image is stored as NULL or as something the reader
// merely treats alike.
TEST_P(QueueRoundTrip, BlockReadsBackUnchangedThroughBothReads) {
    const FinalizedBlock block = GetParam().make();
    auto q = open_queue();
    ASSERT_TRUE(q->enqueue(block));

    EXPECT_EQ(pending(*q), std::vector<FinalizedBlock>{block});
    EXPECT_EQ(walk(*q), std::vector<FinalizedBlock>{block});

    RawDb raw(db_path());
    // typeof() yields the text 'null' for a NULL value, so the joined string is never NULL itself.
    EXPECT_EQ(raw.rows("SELECT typeof(screenshot_bytes) || ',' || typeof(thumbnail_bytes) "
                       "FROM pending_blocks")[0][0],
              GetParam().blob_types);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, QueueRoundTrip,
    ::testing::Values(RoundTripCase{"EveryFieldAndBothImages",
                                    [] { return full_block("2026-03-14T10:20:00Z"); }, "blob,blob"},
                      RoundTripCase{"NoScreenshot",
                                    [] { return bare_block("2026-03-14T10:20:00Z"); }, "null,null"},
                      RoundTripCase{"EmptyButPresentImages",
                                    [] {
                                        auto b = bare_block("2026-03-14T10:20:00Z");
                                        // An empty vector may have a null data pointer, and
                                        // binding a null pointer as a blob stores NULL in SQLite.
                                        // This case fails if the queue lets that turn a present,
                                        // empty image into an absent one.
                                        b.screenshot_bytes = Bytes{};
                                        b.thumbnail_bytes = Bytes{};
                                        return b;
                                    },
                                    "blob,blob"},
                      RoundTripCase{"ScreenshotWithoutThumbnail",
                                    [] {
                                        auto b = full_block("2026-03-14T10:20:00Z");
                                        b.thumbnail_bytes.reset();
                                        // The source and capture time change as well, so this case
                                        // also covers a stored 'tracked' and a NULL captured_at
                                        // next to a real image.
                                        b.block.source = BlockSource::Tracked;
                                        b.block.captured_at.reset();
                                        return b;
                                    },
                                    "blob,null"}),
    CaseName{});

// A round trip would still pass if writing and reading changed together, so this reads the columns
// directly. Times carry +00:00 and not Z, the fraction appears only when it is not zero, flags are
// 0 or 1, and active_minutes and minutes_json hold 0 and [] for both blocks.
TEST_F(QueueTest, StoredRowUsesTheFixedTextForms) {
    FinalizedBlock manual = full_block("2026-03-14T10:20:00Z");
    FinalizedBlock tracked = bare_block("2026-03-14T10:30:00Z");
    tracked.block.captured_at = at("2026-03-14T10:39:59Z");
    auto q = open_queue();
    ASSERT_TRUE(q->enqueue(manual));
    ASSERT_TRUE(q->enqueue(tracked));

    RawDb raw(db_path());
    const auto rows = raw.rows(
        "SELECT id, contract_id, block_start, tracked_secs, source, screenshot_missing, "
        "capture_withheld, captured_at, active_minutes, typeof(active_minutes), minutes_json "
        "FROM pending_blocks ORDER BY block_start");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{
                           manual.block.id.to_string(), "5f0c1b2a-3d4e-4f60-8a7b-9c0d1e2f3a4b",
                           "2026-03-14T10:20:00+00:00", "540", "manual", "1", "1",
                           "2026-03-14T10:29:59.250+00:00", "0", "integer", "[]"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{
                           tracked.block.id.to_string(), "5f0c1b2a-3d4e-4f60-8a7b-9c0d1e2f3a4b",
                           "2026-03-14T10:30:00+00:00", "600", "tracked", "0", "0",
                           "2026-03-14T10:39:59+00:00", "0", "integer", "[]"}));
}

// ---- order and the one-at-a-time walk --------------------------------------------------

TEST_F(QueueTest, PendingIsOldestBlockStartFirst) {
    auto q = open_queue();
    // The later block goes in first, so a read in insertion order would fail.
    const auto later = bare_block("2026-03-14T10:10:00Z");
    const auto earlier = bare_block("2026-03-14T10:00:00Z");
    ASSERT_TRUE(q->enqueue(later));
    ASSERT_TRUE(q->enqueue(earlier));

    EXPECT_EQ(ids_of(pending(*q)), (std::vector<Uuid>{earlier.block.id, later.block.id}));
    EXPECT_EQ(ids_of(walk(*q)), (std::vector<Uuid>{earlier.block.id, later.block.id}));
}

TEST_F(QueueTest, NextPendingWalksThePendingOrderAndEnds) {
    auto q = open_queue();
    // An empty queue is a success holding no block, not an error.
    EXPECT_EQ(must(q->next_pending(std::nullopt)), std::nullopt);

    // Out of order, with two blocks of the same slot (kept in insertion order).
    const std::vector<FinalizedBlock> blocks = {
        full_block("2026-03-14T10:20:00Z"), bare_block("2026-03-14T10:00:00Z"),
        full_block("2026-03-14T10:10:00Z"), bare_block("2026-03-14T10:10:00Z"),
        bare_block("2026-03-13T23:50:00Z")};
    for (const auto& b : blocks)
        ASSERT_TRUE(q->enqueue(b));

    const auto listed = pending(*q);
    // 23:50 of the day before comes first, then 10:00, the two blocks of 10:10 as inserted, and
    // 10:20. The ids are random, so breaking the tie by id would give the wrong order in about
    // half of the runs.
    const std::vector<Uuid> expected = {blocks[4].block.id, blocks[1].block.id, blocks[2].block.id,
                                        blocks[3].block.id, blocks[0].block.id};
    EXPECT_EQ(ids_of(listed), expected);
    EXPECT_EQ(walk(*q), listed);
}

// This is how an uploader uses the walk: read a block, remove it, go on from its cursor. The
// cursor must therefore hold a position that still means something once its row is gone.
TEST_F(QueueTest, WalkSurvivesRemovingEachBlockAfterReadingIt) {
    auto q = open_queue();
    // Two blocks share the 10:10 slot. A cursor that knew only the start time would skip the
    // second one after the first is removed.
    for (const char* start : {"2026-03-14T10:10:00Z", "2026-03-14T10:00:00Z",
                              "2026-03-14T10:10:00Z", "2026-03-14T10:20:00Z"}) {
        ASSERT_TRUE(q->enqueue(bare_block(start)));
    }
    const auto order = ids_of(pending(*q));

    std::vector<Uuid> seen;
    std::optional<QueueCursor> cursor;
    while (auto next = must(q->next_pending(cursor))) {
        // Stops a walk that repeats blocks; without the bound such a mistake would hang the test
        // instead of failing it.
        ASSERT_LT(seen.size(), order.size()) << "the walk does not end";
        seen.push_back(next->block.block.id);
        ASSERT_TRUE(q->mark_synced(next->block.block.id));
        cursor = std::move(next->cursor);
    }
    EXPECT_EQ(seen, order);
    EXPECT_EQ(must(q->pending_count()), 0u);
}

// ---- opening, the file and schema upgrades ---------------------------------------------

TEST_F(QueueTest, CreatesTheFileOwnerOnlyAndReopensIt) {
    const auto block = full_block("2026-03-14T10:00:00Z");
    {
        // The braces close the queue before the file is examined, so the second open reads what
        // reached the disk.
        auto q = open_queue();
        ASSERT_TRUE(q->enqueue(block));
    }
    struct stat st {};
    ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto reopened = open_queue();
    EXPECT_EQ(pending(*reopened), std::vector<FinalizedBlock>{block});
}

// open() does not create absent parent folders, and it reports a foreign file instead of
// overwriting it. SQLite reads the header only at the first real access, so the second error comes
// from a statement run during the open.
TEST_F(QueueTest, OpenFailuresAreSqliteErrors) {
    auto missing_dir = OfflineQueue::open(dir_.path() / "absent" / "queue.sqlite3");
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().message(), "sqlite error: unable to open database file");

    std::ofstream(db_path()) << std::string(4096, 'x');
    auto not_a_db = OfflineQueue::open(db_path());
    ASSERT_FALSE(not_a_db);
    EXPECT_EQ(not_a_db.error().message(), "sqlite error: file is not a database");
}

TEST_F(QueueTest, OpeningACurrentDatabaseLogsNothing) {
    // Installed before the file exists, so both creating a queue and reopening it have to stay
    // silent.
    LogCapture log;
    {
        auto created = open_queue();
        ASSERT_TRUE(created->enqueue(bare_block("2026-03-14T10:00:00Z")));
    }
    auto reopened = open_queue();
    EXPECT_EQ(must(reopened->pending_count()), 1u);
    EXPECT_THAT(log.lines(), ::testing::IsEmpty());
}

TEST_F(QueueTest, UpgradeFailureIsLoggedAndOpeningContinues) {
    {
        RawDb raw(db_path());
        raw.exec("CREATE TABLE blocks_v0 (id TEXT PRIMARY KEY, block_start TEXT NOT NULL)");
        // A view under the table's name makes every ADD COLUMN and the index creation fail in the
        // same way on each run, without locks or a damaged file.
        raw.exec("CREATE VIEW pending_blocks AS SELECT id, block_start FROM blocks_v0");
    }
    LogCapture log;
    auto opened = OfflineQueue::open(db_path());
    ASSERT_TRUE(opened) << opened.error().message();
    // The exact list pins the order of the upgrade steps: six columns, then the index. A further
    // column added at open needs its line here, in its place. Each failure is logged and the next
    // step still runs.
    EXPECT_EQ(
        log.lines(),
        (std::vector<LogCapture::Line>{
            {spdlog::level::err, "tracker_core::queue",
             "failed to add capture_withheld column to pending_blocks: "
             "Cannot add a column to a view"},
            {spdlog::level::err, "tracker_core::queue",
             "failed to add captured_at column to pending_blocks: Cannot add a column to a view"},
            {spdlog::level::err, "tracker_core::queue",
             "failed to add refused column to pending_blocks: Cannot add a column to a view"},
            {spdlog::level::err, "tracker_core::queue",
             "failed to add user_id column to pending_blocks: Cannot add a column to a view"},
            {spdlog::level::err, "tracker_core::queue",
             "failed to add capture_redacted column to pending_blocks: "
             "Cannot add a column to a view"},
            {spdlog::level::err, "tracker_core::queue",
             "failed to add capture_blurred column to pending_blocks: "
             "Cannot add a column to a view"},
            {spdlog::level::err, "tracker_core::queue",
             "failed to index pending_blocks: views may not be indexed"},
        }));
}

// Both extra strings are spliced into SQL right after screenshot_missing, so they start with a
// comma when not empty and must have the same number of entries.
struct OldSchemaCase {
    const char* name;
    const char* extra_columns;  // what the old table had beyond the original columns
    const char* extra_values;
    bool withheld;
};
void PrintTo(const OldSchemaCase& c, std::ostream* os) {
    *os << c.name;
}

class QueueUpgrade : public QueueTest, public ::testing::WithParamInterface<OldSchemaCase> {};

// Builds a table in an older layout by hand, lets open() add what it lacks, and then checks three
// things: the old row reads back, a new block can use the added columns, and the old row can be
// marked refused.
TEST_P(QueueUpgrade, AddsMissingColumnsAndReadsOldRows) {
    const auto& c = GetParam();
    const std::string id = "0b8f4c1e-8a55-4d0b-9c3e-2f6a7d9e1c00";
    {
        RawDb raw(db_path());
        raw.exec(std::string(R"(CREATE TABLE pending_blocks (
            id TEXT PRIMARY KEY, contract_id TEXT NOT NULL, block_start TEXT NOT NULL,
            tracked_secs INTEGER NOT NULL, source TEXT NOT NULL, memo TEXT,
            active_window_title TEXT, screenshot_path TEXT, thumbnail_path TEXT,
            screenshot_missing INTEGER NOT NULL)") +
                 c.extra_columns +
                 R"(, active_minutes INTEGER NOT NULL, screenshot_bytes BLOB,
            thumbnail_bytes BLOB, minutes_json TEXT NOT NULL))");
        // The test on the first character of extra_columns decides whether capture_withheld is
        // named; an empty string leaves it out of the column list just as extra_values leaves out
        // its value.
        raw.exec(
            "INSERT INTO pending_blocks (id, contract_id, block_start, tracked_secs, "
            "source, memo, active_window_title, screenshot_path, thumbnail_path, "
            "screenshot_missing" +
            std::string(*c.extra_columns ? ", capture_withheld" : "") +
            ", active_minutes, screenshot_bytes, thumbnail_bytes, minutes_json) VALUES ('" + id +
            "', '5f0c1b2a-3d4e-4f60-8a7b-9c0d1e2f3a4b', '2026-03-14T10:00:00+00:00', " +
            "420, 'tracked', 'old memo', NULL, NULL, NULL, 1" + c.extra_values +
            ", 3, X'DEADBEEF', NULL, '[1,2,3]')");
    }

    LogCapture log;
    auto q = open_queue();
    // Upgrades that succeed are not logged, only the ones that fail.
    EXPECT_THAT(log.lines(), ::testing::IsEmpty());

    RawDb raw(db_path());
    const auto columns = raw.rows("SELECT name FROM pragma_table_info('pending_blocks')");
    std::set<std::string> names;
    for (const auto& row : columns)
        names.insert(row[0]);
    EXPECT_TRUE(names.count("capture_withheld"));
    EXPECT_TRUE(names.count("captured_at"));
    EXPECT_TRUE(names.count("refused"));
    EXPECT_TRUE(names.count("capture_redacted"));
    EXPECT_TRUE(names.count("capture_blurred"));

    // captured_at, capture_redacted and capture_blurred are not set here, so the columns added to
    // an old row have to read back as the defaults of a new Block. The old active_minutes and
    // minutes_json values have no counterpart in the block.
    FinalizedBlock expected;
    expected.block.id = Uuid::parse(id).value();
    expected.block.contract_id = kContract;
    expected.block.block_start = at("2026-03-14T10:00:00Z");
    expected.block.tracked_secs = 420;
    expected.block.memo = "old memo";
    expected.block.screenshot_missing = true;
    expected.block.capture_withheld = c.withheld;
    expected.screenshot_bytes = Bytes{0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(pending(*q), std::vector<FinalizedBlock>{expected});
    EXPECT_EQ(walk(*q), std::vector<FinalizedBlock>{expected});

    // New blocks carry the new columns.
    auto fresh = full_block("2026-03-14T10:10:00Z");
    // full_block leaves these two flags alone; setting them here checks that the added columns are
    // written and read, not just present.
    fresh.block.capture_redacted = true;
    fresh.block.capture_blurred = true;
    ASSERT_TRUE(q->enqueue(fresh));
    EXPECT_EQ(pending(*q), (std::vector<FinalizedBlock>{expected, fresh}));

    // An old row can be marked refused like a new one.
    ASSERT_TRUE(q->mark_refused(expected.block.id, "refused"));
    EXPECT_EQ(walk(*q), std::vector<FinalizedBlock>{fresh});
}

INSTANTIATE_TEST_SUITE_P(OldSchemas, QueueUpgrade,
                         ::testing::Values(OldSchemaCase{"LacksBothColumns", "", "", false},
                                           OldSchemaCase{"LacksCapturedAt",
                                                         ", capture_withheld INTEGER NOT NULL "
                                                         "DEFAULT 0",
                                                         ", 1", true}),
                         CaseName{});

// ---- rows as stored by others ----------------------------------------------------------

// The current columns without their NOT NULL constraints, so that any value can be stored.
constexpr const char* kLooseTable = R"(CREATE TABLE pending_blocks (
    id TEXT PRIMARY KEY, contract_id TEXT, block_start TEXT, tracked_secs INTEGER,
    source TEXT, memo TEXT, active_window_title TEXT, screenshot_path TEXT,
    thumbnail_path TEXT, screenshot_missing INTEGER, capture_withheld INTEGER,
    captured_at TEXT, active_minutes INTEGER, screenshot_bytes BLOB, thumbnail_bytes BLOB,
    minutes_json TEXT))";

using Overrides = std::map<std::string, std::string>;

// Inserts one valid row with some columns replaced by the given SQL literals.
void insert_raw(RawDb& raw, const Overrides& overrides) {
    // Walks this list and not the overrides, so names and values stay in step and an override for
    // a column not listed here has no effect. Values are pasted in as SQL: text needs its own
    // quotes, as in "'manual'", while NULL or randomblob(200000) goes in bare.
    static const std::vector<std::pair<std::string, std::string>> kDefaults = {
        {"id", "'1b4e28ba-2fa1-41d2-883f-0016d3cca427'"},
        {"contract_id", "'5f0c1b2a-3d4e-4f60-8a7b-9c0d1e2f3a4b'"},
        {"block_start", "'2026-03-14T10:00:00+00:00'"},
        {"tracked_secs", "600"},
        {"source", "'tracked'"},
        {"memo", "NULL"},
        {"active_window_title", "NULL"},
        {"screenshot_path", "NULL"},
        {"thumbnail_path", "NULL"},
        {"screenshot_missing", "0"},
        {"capture_withheld", "0"},
        {"captured_at", "NULL"},
        {"active_minutes", "0"},
        {"screenshot_bytes", "NULL"},
        {"thumbnail_bytes", "NULL"},
        {"minutes_json", "'[]'"},
    };
    std::string names, values;
    for (const auto& [column, value] : kDefaults) {
        const auto it = overrides.find(column);
        names += (names.empty() ? "" : ", ") + column;
        values += (values.empty() ? "" : ", ") + (it == overrides.end() ? value : it->second);
    }
    raw.exec("INSERT INTO pending_blocks (" + names + ") VALUES (" + values + ")");
}

// Mirrors the defaults of insert_raw as the reader should return them. Change the two together, or
// the tests on stored rows compare with the wrong block.
Block default_raw_block() {
    Block b;
    b.id = Uuid::parse("1b4e28ba-2fa1-41d2-883f-0016d3cca427").value();
    b.contract_id = kContract;
    b.block_start = at("2026-03-14T10:00:00Z");
    b.tracked_secs = 600;
    return b;
}

// expect edits the default block into the one that should be read; an empty function means the
// stored value makes no difference.
struct RowValueCase {
    const char* name;
    Overrides overrides;
    std::function<void(Block&)> expect;
};
void PrintTo(const RowValueCase& c, std::ostream* os) {
    *os << c.name;
}

class QueueRowValues : public QueueTest, public ::testing::WithParamInterface<RowValueCase> {};

// The raw connection is closed before the queue opens. The loose table also lacks the newest
// columns, so open() has to add them before either read can work.
TEST_P(QueueRowValues, ConvertsStoredValues) {
    {
        RawDb raw(db_path());
        raw.exec(kLooseTable);
        insert_raw(raw, GetParam().overrides);
    }
    auto q = open_queue();
    Block expected = default_raw_block();
    GetParam().expect(expected);

    const auto listed = pending(*q);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].block, expected);
    EXPECT_EQ(walk(*q), listed);
}

INSTANTIATE_TEST_SUITE_P(
    Values, QueueRowValues,
    ::testing::Values(
        RowValueCase{"TrackedSecsKeepsLow32Bits",
                     {{"tracked_secs", "4294967303"}},
                     [](Block& b) { b.tracked_secs = 7; }},
        RowValueCase{"NegativeTrackedSecsWraps",
                     {{"tracked_secs", "-1"}},
                     [](Block& b) { b.tracked_secs = 4294967295u; }},
        RowValueCase{"SourceManual",
                     {{"source", "'manual'"}},
                     [](Block& b) { b.source = BlockSource::Manual; }},
        RowValueCase{"SourceOtherTextIsTracked", {{"source", "'Manual'"}}, [](Block&) {}},
        RowValueCase{"SourceEmptyIsTracked", {{"source", "''"}}, [](Block&) {}},
        RowValueCase{"NonZeroFlagsAreTrue",
                     {{"screenshot_missing", "5"}, {"capture_withheld", "-1"}},
                     [](Block& b) { b.screenshot_missing = b.capture_withheld = true; }},
        RowValueCase{"OffsetTimestampsBecomeUtc",
                     {{"block_start", "'2026-03-14T12:00:00+02:00'"},
                      {"captured_at", "'2026-03-14T05:09:59.5-05:00'"}},
                     [](Block& b) { b.captured_at = at("2026-03-14T10:09:59.500Z"); }},
        RowValueCase{"IgnoredColumnsAreNotRead",
                     {{"active_minutes", "'x'"}, {"minutes_json", "NULL"}},
                     [](Block&) {}}),
    CaseName{});

struct BadRowCase {
    const char* name;
    Overrides overrides;
    QueueError::Kind kind;
    // The full display text, or (when empty) a check of its parts.
    std::string message;
    // Used only when message is empty: the error must then start with the SQLite prefix and
    // contain this column name, leaving the rest of the wording open.
    std::string mentions = {};
    void PrintTo(const BadRowCase& c, std::ostream* os) { *os << c.name; }
};

// Takes the second half from the parser itself, so the tests pin the prefix and the passing on of
// the parser's reason, not the parser's wording.
std::string uuid_error(std::string_view text) {
    return "invalid uuid in row: " + Uuid::parse(text).error();
}
std::string timestamp_error(std::string_view text) {
    return "invalid timestamp in row: " + parse_rfc3339_instant(text).error();
}

class QueueBadRow : public QueueTest, public ::testing::WithParamInterface<BadRowCase> {};

// A bad value does not stop the queue from opening; it shows when the row is read, and both read
// paths must report the same error.
TEST_P(QueueBadRow, FailsBothReads) {
    const auto& c = GetParam();
    {
        RawDb raw(db_path());
        raw.exec(kLooseTable);
        insert_raw(raw, c.overrides);
    }
    auto q = open_queue();
    auto check = [&](const QueueError& e) {
        EXPECT_EQ(e.kind, c.kind);
        if (!c.message.empty()) {
            EXPECT_EQ(e.message(), c.message);
        } else {
            EXPECT_THAT(e.message(), StartsWith("sqlite error: "));
            EXPECT_THAT(e.message(), HasSubstr(c.mentions));
        }
    };
    auto all = q->pending();
    ASSERT_FALSE(all);
    check(all.error());
    auto next = q->next_pending(std::nullopt);
    ASSERT_FALSE(next);
    check(next.error());
}

using K = QueueError::Kind;
// SQLite column types are only a preference, so 'ten' stays text, 0.5 stays a real number and 42
// in a blob column stays an integer; the reader has to reject them itself. Two rows hold two
// faults each to fix the order of checks: column types come before UUID parsing, and the id comes
// before the contract. The year 9999 is a well-formed date that does not fit into an Instant.
INSTANTIATE_TEST_SUITE_P(
    Rows, QueueBadRow,
    ::testing::Values(
        BadRowCase{"BlockStartNotRfc3339",
                   {{"block_start", "'2026-03-14 10:00'"}},
                   K::InvalidTimestamp,
                   timestamp_error("2026-03-14 10:00")},
        BadRowCase{"CapturedAtOutOfRange",
                   {{"captured_at", "'2026-13-01T00:00:00+00:00'"}},
                   K::InvalidTimestamp,
                   timestamp_error("2026-13-01T00:00:00+00:00")},
        BadRowCase{"BlockStartBeyondTheInstantRange",
                   {{"block_start", "'9999-12-31T23:59:59+00:00'"}},
                   K::InvalidTimestamp,
                   timestamp_error("9999-12-31T23:59:59+00:00")},
        BadRowCase{"BadId", {{"id", "'not-a-uuid'"}}, K::InvalidUuid, uuid_error("not-a-uuid")},
        BadRowCase{"IdCheckedBeforeContract",
                   {{"id", "'0b8f4c1e-8a55-4d0b-9c3e-2f6a7d9e1cZZ'"}, {"contract_id", "'x'"}},
                   K::InvalidUuid,
                   uuid_error("0b8f4c1e-8a55-4d0b-9c3e-2f6a7d9e1cZZ")},
        BadRowCase{"BadContract",
                   {{"contract_id", "'5f0c1b2a3d4e4f608a7b9c0d1e2f3a4'"}},
                   K::InvalidUuid,
                   uuid_error("5f0c1b2a3d4e4f608a7b9c0d1e2f3a4")},
        BadRowCase{"NullContract", {{"contract_id", "NULL"}}, K::Sqlite, "", "contract_id"},
        BadRowCase{"NullBlockStart", {{"block_start", "NULL"}}, K::Sqlite, "", "block_start"},
        BadRowCase{
            "NullFlag", {{"screenshot_missing", "NULL"}}, K::Sqlite, "", "screenshot_missing"},
        BadRowCase{"TextTrackedSecs", {{"tracked_secs", "'ten'"}}, K::Sqlite, "", "tracked_secs"},
        BadRowCase{"RealFlag", {{"capture_withheld", "0.5"}}, K::Sqlite, "", "capture_withheld"},
        BadRowCase{"BlobMemo", {{"memo", "X'00'"}}, K::Sqlite, "", "memo"},
        BadRowCase{
            "TextScreenshot", {{"screenshot_bytes", "'webp'"}}, K::Sqlite, "", "screenshot_bytes"},
        BadRowCase{"TypeCheckedBeforeUuid",
                   {{"id", "'x'"}, {"thumbnail_bytes", "42"}},
                   K::Sqlite,
                   "",
                   "thumbnail_bytes"}),
    CaseName{});

TEST_F(QueueTest, BadRowAfterGoodOneFailsPendingWholeAndStopsTheWalkThere) {
    {
        RawDb raw(db_path());
        raw.exec(kLooseTable);
        insert_raw(raw, {});
        // The second row starts ten minutes later, so the good row is read first. Its offset has
        // no colon, which RFC 3339 does not allow.
        insert_raw(raw, {{"id", "'9a9a9a9a-0000-4000-8000-000000000001'"},
                         {"block_start", "'2026-03-14T10:10:00+0000'"}});
    }
    auto q = open_queue();
    const std::string expected = timestamp_error("2026-03-14T10:10:00+0000");

    // pending() is all or nothing: one unreadable row hides the good ones too.
    auto all = q->pending();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message(), expected);

    auto first = q->next_pending(std::nullopt);
    // Two layers are checked: the call succeeded, and it returned a block instead of the end of
    // the queue.
    ASSERT_TRUE(first && first.value());
    EXPECT_EQ(first.value()->block.block, default_raw_block());
    // The walk hands out the good block and then fails at the bad row. It neither skips that row
    // nor reports the end, so a caller can tell a blocked queue from an empty one.
    auto second = q->next_pending(first.value()->cursor);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), expected);
}

// ---- writes and removals ---------------------------------------------------------------

TEST_F(QueueTest, DuplicateIdFailsWithThePrimaryKeyConstraint) {
    auto q = open_queue();
    const auto block = full_block("2026-03-14T10:00:00Z");
    ASSERT_TRUE(q->enqueue(block));
    // enqueue inserts and does not replace: the second call fails, and the row stored first is
    // still counted.
    auto again = q->enqueue(block);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, QueueError::Kind::Sqlite);
    EXPECT_EQ(again.error().message(), "sqlite error: UNIQUE constraint failed: pending_blocks.id");
    EXPECT_EQ(must(q->pending_count()), 1u);
}

TEST_F(QueueTest, CountMarkSyncedAndDiscard) {
    auto q = open_queue();
    EXPECT_EQ(must(q->pending_count()), 0u);
    const auto a = bare_block("2026-03-14T10:00:00Z");
    const auto b = bare_block("2026-03-14T10:10:00Z");
    ASSERT_TRUE(q->enqueue(a));
    ASSERT_TRUE(q->enqueue(b));
    EXPECT_EQ(must(q->pending_count()), 2u);

    // For an id that is not queued, mark_synced succeeds without a sign, while discard returns
    // false. Use discard's result when it matters whether a row was removed.
    const Uuid absent = Uuid::new_v4();
    EXPECT_TRUE(q->mark_synced(absent));
    EXPECT_EQ(must(q->discard(absent)), false);
    EXPECT_EQ(must(q->pending_count()), 2u);

    EXPECT_EQ(must(q->discard(a.block.id)), true);
    EXPECT_EQ(must(q->discard(a.block.id)), false);
    EXPECT_EQ(ids_of(pending(*q)), std::vector<Uuid>{b.block.id});

    EXPECT_TRUE(q->mark_synced(b.block.id));
    EXPECT_EQ(must(q->pending_count()), 0u);
}

// A block the backend refused for good stays queued, counted and readable in full, with the
// refusal's text; only the one-at-a-time walk of the upload passes over it.
TEST_F(QueueTest, ARefusedBlockStaysQueuedAndTheWalkPassesOverIt) {
    const auto a = full_block("2026-03-14T10:00:00Z");
    const auto b = full_block("2026-03-14T10:10:00Z");
    const auto c = bare_block("2026-03-14T10:20:00Z");
    {
        auto q = open_queue();
        for (const auto* f : {&a, &b, &c})
            ASSERT_TRUE(q->enqueue(*f));
        EXPECT_EQ(must(q->refused()), std::vector<RefusedBlock>{});
        // The reason is kept word for word, with the quotes of its JSON, and refused() returns it
        // in the same form after reopening.
        ASSERT_TRUE(q->mark_refused(b.block.id, "supabase returned 400: {\"code\":\"23514\"}"));
        // Marking an id that is not queued succeeds and adds no entry, as the single result of
        // refused() below shows.
        ASSERT_TRUE(q->mark_refused(Uuid::new_v4(), "not there"));
        EXPECT_EQ(ids_of(walk(*q)), (std::vector<Uuid>{a.block.id, c.block.id}));
    }
    // The mark is in the file: a new connection sees it, and nothing else of the row changed.
    auto q = open_queue();
    EXPECT_EQ(
        must(q->refused()),
        (std::vector<RefusedBlock>{{b.block.id, "supabase returned 400: {\"code\":\"23514\"}"}}));
    EXPECT_EQ(ids_of(walk(*q)), (std::vector<Uuid>{a.block.id, c.block.id}));
    EXPECT_EQ(pending(*q), (std::vector<FinalizedBlock>{a, b, c}));
    EXPECT_EQ(must(q->pending_count()), 3u);
    // It leaves the queue only as any block does: uploaded or discarded.
    EXPECT_EQ(must(q->discard(b.block.id)), true);
    EXPECT_EQ(must(q->refused()), std::vector<RefusedBlock>{});
}

// Each block belongs to the account that recorded it: the walk of one account passes over the
// others' blocks, rows of no known account go to the first account that claims them, and a row
// of an older file (without the column) is such a row.
TEST_F(QueueTest, BlocksAreWalkedPerAccountAndUnownedOnesGoToTheFirstClaim) {
    const auto old_row = bare_block("2026-03-14T09:50:00Z");
    {
        auto q = open_queue();
        // Queued before any account is set, and then the column is dropped. The next open adds it
        // again without a value, which makes this a row of no known account.
        ASSERT_TRUE(q->enqueue(old_row));
        RawDb raw(db_path());
        raw.exec("ALTER TABLE pending_blocks DROP COLUMN user_id");
    }
    auto q = open_queue();
    const auto a1 = bare_block("2026-03-14T10:00:00Z");
    const auto b1 = bare_block("2026-03-14T10:10:00Z");
    const auto a2 = bare_block("2026-03-14T10:20:00Z");
    // Sets the owner for later enqueue calls; enqueue_as names another owner for one block without
    // changing the account.
    q->set_account("user-a");
    ASSERT_TRUE(q->enqueue(a1));
    ASSERT_TRUE(q->enqueue_as(b1, "user-b"));
    ASSERT_TRUE(q->enqueue(a2));

    // Like the fixture's walk, but passes an account to every call, so the cursor moves only over
    // that account's blocks.
    const auto walk_of = [&](const std::string& account) {
        std::vector<Uuid> out;
        std::optional<QueueCursor> cursor;
        while (auto next = must(q->next_pending(cursor, account))) {
            out.push_back(next->block.block.id);
            cursor = next->cursor;
        }
        return out;
    };
    // The unowned row is not part of any account's walk until it has been claimed.
    EXPECT_EQ(walk_of("user-a"), (std::vector<Uuid>{a1.block.id, a2.block.id}));
    // Returns the number of rows claimed. The first account takes the one unowned row, so the
    // second finds none and user-b's own block does not change hands.
    EXPECT_EQ(must(q->claim_unowned("user-a")), 1u);
    EXPECT_EQ(must(q->claim_unowned("user-b")), 0u);
    EXPECT_EQ(walk_of("user-a"), (std::vector<Uuid>{old_row.block.id, a1.block.id, a2.block.id}));
    EXPECT_EQ(walk_of("user-b"), std::vector<Uuid>{b1.block.id});
    EXPECT_EQ(walk_of("user-c"), std::vector<Uuid>{});
    // Counted from the account now set: for user-a it is the one block of user-b, and for user-b
    // it is the three that user-a holds after the claim.
    EXPECT_EQ(must(q->other_accounts_count()), 1u);
    q->set_account("user-b");
    EXPECT_EQ(must(q->other_accounts_count()), 3u);
    // The walk without an account still sees every block.
    EXPECT_EQ(walk(*q).size(), 4u);
    RawDb raw(db_path());
    EXPECT_EQ(
        raw.rows("SELECT user_id FROM pending_blocks ORDER BY block_start"),
        (std::vector<std::vector<std::string>>{{"user-a"}, {"user-a"}, {"user-b"}, {"user-a"}}));
}

// A file whose table could not take the new column at open (another process held it locked)
// is still walked, and gets the column once the lock is gone.
TEST_F(QueueTest, AFileLockedAtOpenIsWalkedAndTakesTheRefusedColumnLater) {
    const auto a = bare_block("2026-03-14T10:00:00Z");
    {
        auto q = open_queue();
        ASSERT_TRUE(q->enqueue(a));
    }
    {
        RawDb raw(db_path());
        // Gives the next open a column to add; with nothing to add, the lock would not get in the
        // way.
        raw.exec("ALTER TABLE pending_blocks DROP COLUMN refused");
    }
    RawDb locker(db_path());
    // The file is in write-ahead log mode, where this transaction blocks writers but not readers.
    // The queue can therefore open and be walked, while adding a column or marking a row has to
    // fail.
    locker.exec("BEGIN EXCLUSIVE");
    auto q = open_queue();
    // The column does not exist yet, so the walk has to work without filtering on it.
    EXPECT_EQ(ids_of(walk(*q)), std::vector<Uuid>{a.block.id});
    EXPECT_FALSE(q->mark_refused(a.block.id, "refused"));
    locker.exec("COMMIT");
    // The first write after the lock is gone has to add the column and then set the mark, on the
    // same open queue.
    ASSERT_TRUE(q->mark_refused(a.block.id, "refused"));
    EXPECT_EQ(walk(*q), std::vector<FinalizedBlock>{});
    EXPECT_EQ(must(q->refused()), (std::vector<RefusedBlock>{{a.block.id, "refused"}}));
}

// A row written by another program may spell its id differently; it reads back as the
// canonical UUID, and removing that UUID must remove the row, or it is uploaded on every pass.
struct SpellingCase {
    const char* name;
    const char* stored_id;
};
void PrintTo(const SpellingCase& c, std::ostream* os) {
    *os << c.name;
}

class QueueIdSpelling : public QueueTest, public ::testing::WithParamInterface<SpellingCase> {};

TEST_P(QueueIdSpelling, UploadedOrDiscardedRowIsRemoved) {
    const Block expected = default_raw_block();
    auto q = open_queue();
    // Both ways of removing a row are tried for each spelling. The second insert uses the same
    // primary key and succeeds only because the first round removed the row.
    for (const bool by_discard : {false, true}) {
        {
            RawDb raw(db_path());
            // Written while the queue is open, so the walk has to pick up rows committed by
            // another connection.
            insert_raw(raw, {{"id", std::string("'") + GetParam().stored_id + "'"}});
        }
        const auto read = walk(*q);
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].block, expected);
        if (by_discard) {
            EXPECT_EQ(must(q->discard(read[0].block.id)), true);
        } else {
            EXPECT_TRUE(q->mark_synced(read[0].block.id));
        }
        EXPECT_EQ(must(q->pending_count()), 0u) << (by_discard ? "discard" : "mark_synced");
    }
}

// SQLite compares text keys byte by byte, so these are five different keys for one UUID. A removal
// that looked only for the canonical text would match none of them.
INSTANTIATE_TEST_SUITE_P(
    Spellings, QueueIdSpelling,
    ::testing::Values(SpellingCase{"UpperCase", "1B4E28BA-2FA1-41D2-883F-0016D3CCA427"},
                      SpellingCase{"MixedCase", "1b4e28BA-2fa1-41D2-883f-0016d3ccA427"},
                      SpellingCase{"Braced", "{1b4e28ba-2fa1-41d2-883f-0016d3cca427}"},
                      SpellingCase{"Unhyphenated", "1b4e28ba2fa141d2883f0016d3cca427"},
                      SpellingCase{"Urn", "urn:uuid:1b4e28ba-2fa1-41d2-883f-0016d3cca427"}),
    CaseName{});

TEST_F(QueueTest, RemovingOneSpellingLeavesOtherBlocks) {
    auto q = open_queue();
    const auto other = bare_block("2026-03-14T10:10:00Z");
    ASSERT_TRUE(q->enqueue(other));
    {
        RawDb raw(db_path());
        insert_raw(raw, {{"id", "'1B4E28BA-2FA1-41D2-883F-0016D3CCA427'"}});
    }
    // The stored id is in upper case and the one passed is canonical. The looser match must take
    // this row and leave the other block; the random id further down must take nothing.
    EXPECT_TRUE(q->mark_synced(default_raw_block().id));
    EXPECT_EQ(ids_of(pending(*q)), std::vector<Uuid>{other.block.id});
    EXPECT_TRUE(q->mark_synced(Uuid::new_v4()));
    EXPECT_EQ(ids_of(pending(*q)), std::vector<Uuid>{other.block.id});
}

// The file's bytes, or nothing when it does not exist.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(QueueTest, DiscardWipesTheImagesFromTheFileAndItsLog) {
    const std::string marker = "discarded-screen-pixels:";
    // Repeats the 25-byte marker 1,600 times to reach 40,000 bytes. The image is spread over many
    // database pages, so a page left unwiped would still hold whole markers.
    auto image_of = [&](char tail) {
        std::string text;
        while (text.size() < 40'000)
            text += marker + tail;
        return Bytes(text.begin(), text.end());
    };
    auto q = open_queue();
    auto kept = full_block("2026-03-14T10:00:00Z");
    kept.screenshot_bytes = image_of('K');
    auto discarded = full_block("2026-03-14T10:10:00Z");
    discarded.screenshot_bytes = image_of('D');
    ASSERT_TRUE(q->enqueue(kept));
    ASSERT_TRUE(q->enqueue(discarded));
    ASSERT_EQ(must(q->discard(discarded.block.id)), true);

    // Read while the queue is open, as anyone with the files could.
    const std::string files = file_bytes(db_path()) + file_bytes(db_path().string() + "-wal");
    EXPECT_EQ(files.find(marker + 'D'), std::string::npos);
    // The kept image must be found by the same search; otherwise the absence of the other one
    // would prove nothing.
    EXPECT_NE(files.find(marker + 'K'), std::string::npos);
    EXPECT_EQ(pending(*q), std::vector<FinalizedBlock>{kept});
}

TEST_F(QueueTest, FileOfTheRollbackJournalFormatMovesToTheLogWithEveryRow) {
    // A queue file as earlier versions left it: the same table and index, rollback journal.
    {
        RawDb raw(db_path());
        raw.exec("PRAGMA journal_mode=DELETE");
        raw.exec(R"(CREATE TABLE pending_blocks (
            id TEXT PRIMARY KEY, contract_id TEXT NOT NULL, block_start TEXT NOT NULL,
            tracked_secs INTEGER NOT NULL, source TEXT NOT NULL, memo TEXT,
            active_window_title TEXT, screenshot_path TEXT, thumbnail_path TEXT,
            screenshot_missing INTEGER NOT NULL, capture_withheld INTEGER NOT NULL DEFAULT 0,
            captured_at TEXT, active_minutes INTEGER NOT NULL, screenshot_bytes BLOB,
            thumbnail_bytes BLOB, minutes_json TEXT NOT NULL))");
        raw.exec("CREATE INDEX pending_blocks_block_start ON pending_blocks (block_start)");
        // Gives ids ending in 420, 421 and 422 and starts of 10:00, 10:10 and 10:20, so ordering
        // by start matches the order of insertion.
        for (int i = 0; i < 3; ++i) {
            const std::string id = "1b4e28ba-2fa1-41d2-883f-0016d3cca42" + std::to_string(i);
            const std::string start = "'2026-03-14T10:" + std::to_string(i) + "0:00+00:00'";
            insert_raw(raw, {{"id", "'" + id + "'"},
                             {"block_start", start},
                             {"screenshot_bytes", "randomblob(200000)"},
                             {"thumbnail_bytes", "X'0102'"}});
        }
        ASSERT_EQ(raw.rows("PRAGMA journal_mode"),
                  (std::vector<std::vector<std::string>>{{"delete"}}));
    }
    // SQLite makes up the random images while inserting, so the expected content is read back from
    // the file before the queue touches it.
    std::vector<std::vector<std::string>> stored;
    {
        RawDb raw(db_path());
        stored = raw.rows(
            "SELECT id, block_start, hex(screenshot_bytes), hex(thumbnail_bytes) "
            "FROM pending_blocks ORDER BY block_start");
    }
    ASSERT_EQ(stored.size(), 3u);

    // Writes the high half of each byte first, in capitals, to match the output of SQLite's hex():
    // 0x01 0x02 gives 0102.
    auto hex = [](const Bytes& bytes) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        std::string out;
        for (auto b : bytes) {
            out.push_back(kDigits[b >> 4]);
            out.push_back(kDigits[b & 0x0f]);
        }
        return out;
    };
    // Used before and after reopening. The ASSERT inside returns only from this lambda; it keeps
    // the loop from indexing past the stored rows when the counts differ.
    auto check_rows = [&](OfflineQueue& q) {
        const auto read = pending(q);
        ASSERT_EQ(read.size(), stored.size());
        for (std::size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(read[i].block.id.to_string(), stored[i][0]);
            EXPECT_EQ(format_rfc3339_offset(read[i].block.block_start), stored[i][1]);
            EXPECT_EQ(hex(*read[i].screenshot_bytes), stored[i][2]);
            EXPECT_EQ(hex(*read[i].thumbnail_bytes), stored[i][3]);
        }
    };
    {
        auto q = open_queue();
        check_rows(*q);
        RawDb raw(db_path());
        // Write-ahead log mode is recorded in the file itself, so a separate connection sees it
        // too.
        EXPECT_EQ(raw.rows("PRAGMA journal_mode"),
                  (std::vector<std::vector<std::string>>{{"wal"}}));
    }
    auto reopened = open_queue();
    check_rows(*reopened);
    EXPECT_EQ(walk(*reopened).size(), 3u);
}

// The folder's entries other than the ones named.
std::set<std::string> entries_of(const fs::path& dir) {
    // Directory iteration has no fixed order, so the bare names go into a set that can be compared
    // directly.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

// Runs `body` with the working folder and umask set, restoring both after.
void in_folder(const fs::path& dir, mode_t mask, const std::function<void()>& body) {
    // Working folder and umask belong to the whole process, so no other thread should depend on
    // them while the body runs. A failed ASSERT in the body only returns from it, and the old
    // values are still restored.
    const fs::path before = fs::current_path();
    const mode_t old_mask = ::umask(mask);
    fs::current_path(dir);
    body();
    fs::current_path(before);
    ::umask(old_mask);
}

TEST_F(QueueTest, UriAndMemoryNamesCreateNoStrayFileAndTheRealFileIsOwnerOnly) {
    // The tests move into the folder because a special name wrongly taken as a plain path would
    // create a file right here. With umask 022 a newly created database would normally be readable
    // by everyone, so 0600 has to come from the queue.
    in_folder(dir_.path(), 022, [&] {
        {
            auto memory = must(OfflineQueue::open(":memory:"));
            ASSERT_TRUE(memory->enqueue(bare_block("2026-03-14T10:00:00Z")));
            EXPECT_EQ(must(memory->pending_count()), 1u);
        }
        EXPECT_THAT(entries_of(dir_.path()), ::testing::IsEmpty());

        {
            // Must open queue.sqlite3, not a file whose name includes the scheme and the query
            // part.
            auto q = must(OfflineQueue::open("file:queue.sqlite3?cache=private"));
            ASSERT_TRUE(q->enqueue(full_block("2026-03-14T10:00:00Z")));
            const auto names = entries_of(dir_.path());
            // The queue is open, so the log and its shared-memory file exist and are checked as
            // well. Written blocks pass through the log, which needs the same permissions as the
            // database.
            EXPECT_EQ(names, (std::set<std::string>{"queue.sqlite3", "queue.sqlite3-shm",
                                                    "queue.sqlite3-wal"}));
            for (const auto& name : names) {
                struct stat st {};
                ASSERT_EQ(::stat((dir_.path() / name).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
            }
        }
        // Opens the same file by its ordinary path and finds the block written through the URI.
        EXPECT_EQ(must(open_queue()->pending_count()), 1u);
    });
}

// One queue object is shared by all threads. Results are counted instead of passed to must(),
// since an exception would leave the thread function.
TEST_F(QueueTest, ConcurrentUseLandsEveryRow) {
    auto q = open_queue();
    constexpr int kWriters = 8;
    constexpr int kPerWriter = 25;
    std::vector<std::vector<Uuid>> written(kWriters);
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    {
        std::vector<std::jthread> threads;
        for (int w = 0; w < kWriters; ++w) {
            // The index is captured by value because the loop changes it while threads run. Each
            // writer appends only to its own list, and the outer vector already has its full size,
            // so the lists need no lock.
            threads.emplace_back([&, w] {
                for (int i = 0; i < kPerWriter; ++i) {
                    auto block = full_block("2026-03-14T10:00:00Z");
                    // Spreads the 25 blocks of a writer over six slots from 10:00 to 10:50, which
                    // puts 40 blocks into the first slot and 32 into each of the others.
                    block.block.block_start += std::chrono::minutes(10 * (i % 6));
                    written[static_cast<std::size_t>(w)].push_back(block.block.id);
                    if (!q->enqueue(block))
                        ++failures;
                }
            });
        }
        // A reader alongside the writers, as the sync loop reads while the tick task writes.
        threads.emplace_back([&] {
            while (!done) {
                if (!q->pending_count() || !q->next_pending(std::nullopt))
                    ++failures;
            }
        });
        // Joins the writers only. The reader stops when done is set, which has to happen before
        // the scope ends: the jthread destructor joins and would otherwise wait forever.
        for (int w = 0; w < kWriters; ++w)
            threads[static_cast<std::size_t>(w)].join();
        done = true;
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(must(q->pending_count()), std::uint64_t{kWriters * kPerWriter});

    std::set<Uuid> expected;
    for (const auto& ids : written)
        expected.insert(ids.begin(), ids.end());
    const auto listed = ids_of(pending(*q));
    EXPECT_EQ(std::set<Uuid>(listed.begin(), listed.end()), expected);
    // With up to 40 blocks in a slot, this also checks that the walk gets through ties without
    // skipping, repeating or reordering.
    EXPECT_EQ(ids_of(walk(*q)), listed);
}

// ---- locks held by other processes ------------------------------------------------------

// Another process holds a lock on the file when the queue opens; the lock passes a moment later
// (a reader finishing, a crash recovery ending), and the open waits for it instead of failing.
struct HeldLockCase {
    const char* name;
    bool queue_exists;  // the file is a queue already (in the write-ahead log) or still empty
    std::vector<std::string> sql;
};
void PrintTo(const HeldLockCase& c, std::ostream* os) {
    *os << c.name;
}

class QueueHeldLock : public QueueTest, public ::testing::WithParamInterface<HeldLockCase> {};

TEST_P(QueueHeldLock, OpenWaitsForALockThatPasses) {
    const auto& c = GetParam();
    const auto block = bare_block("2026-03-14T10:00:00Z");
    // The braces close this queue again, so the other process meets a file that already has its
    // table and is in write-ahead log mode.
    if (c.queue_exists) {
        auto q = open_queue();
        ASSERT_TRUE(q->enqueue(block));
    }
    LockingProcess other(db_path(), c.sql, std::chrono::milliseconds{1500});
    // No retry period is given, so this relies on the default one being longer than the lock
    // lasts.
    auto q = OfflineQueue::open(db_path());
    ASSERT_TRUE(q) << q.error().message();
    ASSERT_TRUE((*q)->enqueue(bare_block("2026-03-14T10:10:00Z")));
    // Two blocks when one was stored beforehand, otherwise just the new one: waiting for the lock
    // must not lose or replace the existing row.
    EXPECT_EQ(must((*q)->pending_count()), c.queue_exists ? 2u : 1u);
    other.release();
    // A file still in the rollback journal switches to the log at an open that finds it free.
    if (c.queue_exists) {
        RawDb raw(db_path());
        EXPECT_EQ(raw.rows("PRAGMA journal_mode"),
                  (std::vector<std::vector<std::string>>{{"wal"}}));
    }
}

// A plain BEGIN takes no lock until the first statement, so each case ends with a SELECT that
// does. The empty file has no queue table yet, so that case reads sqlite_master. Exclusive locking
// mode also shuts out readers, which BEGIN EXCLUSIVE alone does not do in write-ahead log mode.
INSTANTIATE_TEST_SUITE_P(
    Locks, QueueHeldLock,
    ::testing::Values(HeldLockCase{"ReadTransactionInTheLog",
                                   true,
                                   {"BEGIN", "SELECT count(*) FROM pending_blocks"}},
                      HeldLockCase{"ReadTransactionBeforeTheTableExists",
                                   false,
                                   {"BEGIN", "SELECT count(*) FROM sqlite_master"}},
                      HeldLockCase{"ExclusiveLockOfARecovery",
                                   true,
                                   {"PRAGMA locking_mode=EXCLUSIVE", "BEGIN EXCLUSIVE",
                                    "SELECT count(*) FROM pending_blocks"}}),
    CaseName{});

// A lock that does not pass within the retry period is an error, not a wait without end.
TEST_F(QueueTest, OpenGivesUpOnALockThatStays) {
    { auto q = open_queue(); }
    LockingProcess other(db_path(), {"PRAGMA locking_mode=EXCLUSIVE", "BEGIN EXCLUSIVE",
                                     "SELECT count(*) FROM pending_blocks"});
    // A retry period of zero gets the error without waiting out the default period.
    auto q = OfflineQueue::open(db_path(), std::chrono::milliseconds{0});
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message(), "sqlite error: database is locked");
}

// ---- unreadable files --------------------------------------------------------------------

// Overwrites every page after the first with a pattern no b-tree page has.
void damage_pages(const fs::path& path) {
    // Takes 4096 as the page size and needs a file larger than that, or the subtraction would
    // wrap. The first page keeps its header, so the file still passes as a database and the damage
    // shows only in later pages. Opening with both in and out keeps the existing content, where
    // out alone would truncate it.
    const auto size = fs::file_size(path);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    f << std::string(static_cast<std::size_t>(size) - 4096, '\x5a');
}

struct UnreadableCase {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* reason;  // the start of the reason given
    bool has_log;        // a -wal file lies beside it
};
void PrintTo(const UnreadableCase& c, std::ostream* os) {
    *os << c.name;
}

class QueueUnreadable : public QueueTest, public ::testing::WithParamInterface<UnreadableCase> {};

// Follows one unreadable file through the whole recovery: it is renamed with its log, reported
// once, replaced by an empty queue that takes blocks, and left alone at the next open.
TEST_P(QueueUnreadable, IsKeptAsideAndAFreshQueueTakesNewBlocks) {
    const auto& c = GetParam();
    c.make(db_path());
    // Read before the open, so the comparison shows that the kept copy is byte for byte the file
    // as it was found.
    const std::string original = file_bytes(db_path());
    const std::string original_log = c.has_log ? file_bytes(db_path().string() + "-wal") : "";
    // The time is passed in, which makes the new name predictable: 10:15:30.5 becomes
    // 20260314T101530Z, with the fraction dropped.
    const Instant now = at("2026-03-14T10:15:30.5Z");
    const fs::path kept = db_path().string() + ".unreadable-20260314T101530Z";

    LogCapture log;
    auto opened = OfflineQueue::open_or_set_aside(db_path(), now);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(opened->set_aside);
    EXPECT_EQ(opened->set_aside->kept_as, kept);
    EXPECT_THAT(opened->set_aside->reason, StartsWith(c.reason));
    EXPECT_EQ(file_bytes(kept), original);
    if (c.has_log) {
        // SQLite finds a log by the name of its database, so the log has to move under the same
        // new name to stay paired with it.
        EXPECT_EQ(file_bytes(kept.string() + "-wal"), original_log);
    }
    std::vector<LogCapture::Line> said;
    // Keeps only the line about setting the file aside, as other log lines are allowed here.
    for (const auto& line : log.lines()) {
        if (line.text.find("could not be read") != std::string::npos)
            said.push_back(line);
    }
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].level, spdlog::level::err);
    EXPECT_THAT(said[0].text, HasSubstr(kept.string()));

    const auto block = full_block("2026-03-14T10:10:00Z");
    ASSERT_TRUE(opened->queue->enqueue(block));
    // Closes the queue first, so that the next open works from the file and not beside a live
    // connection.
    opened->queue.reset();
    auto again = OfflineQueue::open_or_set_aside(db_path(), now);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->set_aside);  // said once: the fresh file is readable
    EXPECT_EQ(pending(*again->queue), std::vector<FinalizedBlock>{block});
    // The second open used the same time and so would have picked the same name; unchanged bytes
    // show that nothing was moved over the kept file.
    EXPECT_EQ(file_bytes(kept), original);
}

// The first two files fail inside SQLite. The last two are valid databases whose pending_blocks is
// not a queue table: one has no id column, the other is a view. open() alone only logs failed
// upgrades on such a view and carries on.
INSTANTIATE_TEST_SUITE_P(
    Files, QueueUnreadable,
    ::testing::Values(
        UnreadableCase{"NotADatabase",
                       [](const fs::path& p) {
                           std::ofstream(p) << std::string(4096, 'x');
                           std::ofstream(p.string() + "-wal") << std::string(100, 'y');
                       },
                       "sqlite error: file is not a database", true},
        UnreadableCase{"DamagedPages",
                       [](const fs::path& p) {
                           {
                               // The inner braces close the queue, which brings the log into the
                               // main file, before the pages are overwritten. Five blocks with
                               // images make the file much larger than the one page that is
                               // spared.
                               auto q = must(OfflineQueue::open(p));
                               for (int i = 0; i < 5; ++i)
                                   (void)q->enqueue(full_block("2026-03-14T10:00:00Z"));
                           }
                           damage_pages(p);
                       },
                       "sqlite error: ", false},
        UnreadableCase{"ForeignTable",
                       [](const fs::path& p) {
                           RawDb raw(p);
                           raw.exec("CREATE TABLE pending_blocks (key TEXT, payload BLOB)");
                           raw.exec("INSERT INTO pending_blocks VALUES ('a', X'00')");
                       },
                       "sqlite error: pending_blocks has no column id", false},
        UnreadableCase{"ForeignView",
                       [](const fs::path& p) {
                           RawDb raw(p);
                           raw.exec("CREATE TABLE other (id TEXT, block_start TEXT)");
                           raw.exec("CREATE VIEW pending_blocks AS SELECT * FROM other");
                       },
                       "sqlite error: pending_blocks is not a table", false}),
    CaseName{});

// A readable file, of this version or an older one, is opened where it is.
TEST_F(QueueTest, AReadableFileIsNotSetAside) {
    const auto block = full_block("2026-03-14T10:00:00Z");
    {
        auto q = open_queue();
        ASSERT_TRUE(q->enqueue(block));
        RawDb raw(db_path());
        // Turns the file into one of an older layout. A column that open() can add is no reason to
        // set a file aside, unlike the absent id column of a foreign table.
        raw.exec("ALTER TABLE pending_blocks DROP COLUMN refused");
    }
    auto opened = OfflineQueue::open_or_set_aside(db_path(), at("2026-03-14T10:15:00Z"));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_FALSE(opened->set_aside);
    EXPECT_EQ(pending(*opened->queue), std::vector<FinalizedBlock>{block});
    // Looks through the folder too, so a stray copy would be noticed even if the result did not
    // mention one.
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr("unreadable")));
}

}  // namespace
}  // namespace tracker_core
