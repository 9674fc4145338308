#include "store.hpp"

#include <tracker_core/uuid.hpp>

namespace devserver {
namespace {

// Every statement has IF NOT EXISTS, so running the whole text at each open leaves existing tables
// and rows alone. A column added here therefore does not reach a table that already exists;
// create_schema has to add it as well.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS magic_links (
  hash BLOB PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  expires_at INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS device_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL REFERENCES users(id),
  created_at INTEGER NOT NULL,
  released INTEGER NOT NULL DEFAULT 0,
  ended INTEGER NOT NULL DEFAULT 0  -- signed out or released: none of its tokens work
);
CREATE TABLE IF NOT EXISTS access_tokens (  -- expires_at in milliseconds
  hash BLOB PRIMARY KEY,
  session_id INTEGER NOT NULL REFERENCES device_sessions(id),
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  hash BLOB PRIMARY KEY,
  session_id INTEGER NOT NULL REFERENCES device_sessions(id),
  used INTEGER NOT NULL DEFAULT 0,
  token TEXT,        -- kept so that a retried renewal can be handed the current token again
  parent BLOB,       -- hash of the token this one replaced
  used_at INTEGER    -- milliseconds; when it was spent
);
CREATE TABLE IF NOT EXISTS portal_cookies (
  hash BLOB PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS contracts (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  title TEXT,
  client_name TEXT,
  hourly_rate REAL NOT NULL DEFAULT 0,
  weekly_limit_hours REAL,
  ai_summary_enabled INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'active'
);
CREATE TABLE IF NOT EXISTS time_blocks (
  id TEXT PRIMARY KEY,
  contract_id TEXT NOT NULL REFERENCES contracts(id),
  block_start TEXT NOT NULL,
  block_start_epoch INTEGER NOT NULL,
  tracked_secs INTEGER NOT NULL,
  source TEXT NOT NULL,
  memo TEXT,
  active_window_title TEXT,
  screenshot_path TEXT,
  thumbnail_path TEXT,
  screenshot_missing INTEGER NOT NULL,
  capture_withheld INTEGER NOT NULL,
  captured_at TEXT,
  deleted_at TEXT,
  capture_redacted INTEGER NOT NULL DEFAULT 0,
  capture_blurred INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS time_blocks_contract ON time_blocks(contract_id, block_start_epoch);
CREATE TABLE IF NOT EXISTS policy_consents (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL REFERENCES users(id),
  document TEXT NOT NULL,
  accepted_at TEXT NOT NULL,
  UNIQUE (user_id, document)
);
CREATE TABLE IF NOT EXISTS objects (
  bucket TEXT NOT NULL,
  path TEXT NOT NULL,
  content_type TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (bucket, path)
);
)sql";

// The message belongs to the connection's latest failed call, so call this before any other SQLite
// call on db replaces it.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    throw StoreFailure(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Table and column names here are constants of this file, never outside input.
void add_missing_column(const Db& db, const std::string& table, const std::string& column,
                        const std::string& declaration) {
    auto columns = db.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    columns.bind(1, SqlValue::of(table)).bind(2, SqlValue::of(column));
    // ALTER TABLE cannot bind names, hence the concatenation. A NOT NULL column needs a default in
    // its declaration, because rows already in the table must get a value.
    if (!columns.step())
        db.exec("ALTER TABLE " + table + " ADD COLUMN " + column + " " + declaration);
}

}  // namespace

// The length is passed along, so sql needs no terminating NUL. Only the first statement in it is
// compiled; use Db::exec for several.
Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
        // A failed prepare leaves raw null, so there is nothing to finalise before throwing.
        fail(db, "prepare");
    }
    stmt_.reset(raw);
}

// Parameter indexes start at 1, and a parameter that is never bound stays NULL.
Stmt& Stmt::bind(int index, const SqlValue& value) {
    int rc = SQLITE_OK;
    switch (value.kind) {
        case SqlValue::Kind::Null:
            rc = sqlite3_bind_null(stmt_.get(), index);
            break;
        case SqlValue::Kind::Integer:
            rc = sqlite3_bind_int64(stmt_.get(), index, value.integer);
            break;
        case SqlValue::Kind::Real:
            rc = sqlite3_bind_double(stmt_.get(), index, value.real);
            break;
        case SqlValue::Kind::Text:
            // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so callers may pass a
            // temporary such as SqlValue::of(id).
            rc = sqlite3_bind_text64(stmt_.get(), index, value.text.data(), value.text.size(),
                                     SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        case SqlValue::Kind::Blob:
            rc = sqlite3_bind_blob64(stmt_.get(), index, value.text.data(), value.text.size(),
                                     SQLITE_TRANSIENT);
            break;
    }
    if (rc != SQLITE_OK)
        fail(db_, "bind");
    return *this;
}

// values[0] goes to parameter 1. Too few values leave the rest NULL without an error, while one
// too many fails in bind as out of range.
Stmt& Stmt::bind_all(const std::vector<SqlValue>& values) {
    for (std::size_t i = 0; i < values.size(); ++i)
        bind(static_cast<int>(i + 1), values[i]);
    return *this;
}

// The name includes its prefix character. SQLite answers index 0 for a name the statement does not
// have.
Stmt& Stmt::bind_named(const char* name, const SqlValue& value) {
    const int index = sqlite3_bind_parameter_index(stmt_.get(), name);
    if (index == 0)
        throw StoreFailure(std::string("no parameter ") + name);
    return bind(index, value);
}

// In "a = :u AND b = ? AND c = ?" the parameters are 1 (:u), 2 and 3, so two values land on 2 and
// 3. A numbered one such as ?1 counts as named and is skipped too.
Stmt& Stmt::bind_unnamed(const std::vector<SqlValue>& values) {
    std::size_t next = 0;
    const int count = sqlite3_bind_parameter_count(stmt_.get());
    for (int i = 1; i <= count; ++i) {
        if (sqlite3_bind_parameter_name(stmt_.get(), i) != nullptr)
            continue;
        if (next == values.size())
            throw StoreFailure("too few values for the statement");
        bind(i, values[next++]);
    }
    if (next != values.size())
        throw StoreFailure("too many values for the statement");
    return *this;
}

bool Stmt::step() {
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    fail(db_, "step");
}

// A statement that yields rows has not finished at its first one, so this steps until SQLite
// reports it done.
void Stmt::run() {
    while (step()) {
    }
}

bool Stmt::is_null(int col) const {
    return column_type(col) == SQLITE_NULL;
}
int Stmt::column_type(int col) const {
    return sqlite3_column_type(stmt_.get(), col);
}
// A NULL column reads as 0 here; ask is_null first where the two differ.
std::int64_t Stmt::integer(int col) const {
    return sqlite3_column_int64(stmt_.get(), col);
}
double Stmt::real(int col) const {
    return sqlite3_column_double(stmt_.get(), col);
}

std::string Stmt::text(int col) const {
    // Fetching the pointer before the size is the order SQLite asks for. Reading by size keeps NUL
    // bytes inside blobs, and NULL and empty both come back as an empty string.
    const auto* data = sqlite3_column_blob(stmt_.get(), col);
    const int size = sqlite3_column_bytes(stmt_.get(), col);
    if (data == nullptr || size <= 0)
        return {};
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::optional<std::string> Stmt::optional_text(int col) const {
    if (is_null(col))
        return std::nullopt;
    return text(col);
}

Db::Db(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(
        file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
        nullptr);
    // A failed open can still hand back a handle, so it gets its owner before the check and is
    // closed when fail throws.
    db_.reset(raw);
    if (rc != SQLITE_OK)
        fail(raw, "open " + file.string());
    // foreign_keys and busy_timeout belong to the connection, not the file, so each open must set
    // them for the REFERENCES clauses to be enforced.
    exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;");
    create_schema();
}

void Db::exec(std::string_view sql) const {
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
    const std::string text(sql);
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string what = message != nullptr ? message : "unknown error";
        sqlite3_free(message);
        throw StoreFailure("exec: " + what);
    }
}

void Db::create_schema() const {
    // Tables come first, since a column can only be added to a table that exists.
    exec(kSchema);
    // Data folders made by an older build lack the later columns.
    add_missing_column(*this, "device_sessions", "ended", "INTEGER NOT NULL DEFAULT 0");
    // These have no default, so rows from before read as NULL.
    add_missing_column(*this, "refresh_tokens", "token", "TEXT");
    add_missing_column(*this, "refresh_tokens", "parent", "BLOB");
    add_missing_column(*this, "refresh_tokens", "used_at", "INTEGER");
    add_missing_column(*this, "time_blocks", "capture_redacted", "INTEGER NOT NULL DEFAULT 0");
    add_missing_column(*this, "time_blocks", "capture_blurred", "INTEGER NOT NULL DEFAULT 0");
}

Transaction::Transaction(const Db& db) : db_(db) {
    // IMMEDIATE takes the write lock now rather than at the first write. SQLite does not nest
    // BEGIN, so a second Transaction inside this one throws.
    db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (!done_) {
        try {
            db_.exec("ROLLBACK");
        } catch (const StoreFailure&) {
            // Nothing more can be done while unwinding.
        }
    }
}

void Transaction::commit() {
    // If COMMIT throws, done_ stays false and the destructor rolls back.
    db_.exec("COMMIT");
    done_ = true;
}

// The comparison is exact, including letter case.
std::optional<std::string> find_user_by_email(const Db& db, const std::string& email) {
    auto stmt = db.prepare("SELECT id FROM users WHERE email = ?1");
    stmt.bind(1, SqlValue::of(email));
    if (!stmt.step())
        return std::nullopt;
    return stmt.text(0);
}

// Look-up and insert are two steps; if another writer adds the address in between, the UNIQUE
// email makes the insert throw.
std::string ensure_user(const Db& db, const std::string& email) {
    if (auto existing = find_user_by_email(db, email))
        return *existing;
    const std::string id = tracker_core::Uuid::new_v4().to_string();
    db.prepare("INSERT INTO users (id, email) VALUES (?1, ?2)")
        .bind(1, SqlValue::of(id))
        .bind(2, SqlValue::of(email))
        .run();
    return id;
}

std::optional<std::string> user_email(const Db& db, const std::string& user_id) {
    auto stmt = db.prepare("SELECT email FROM users WHERE id = ?1");
    stmt.bind(1, SqlValue::of(user_id));
    if (!stmt.step())
        return std::nullopt;
    return stmt.text(0);
}

// False covers both an unknown contract and one owned by somebody else.
bool user_owns_contract(const Db& db, const std::string& user_id, const std::string& contract_id) {
    auto stmt = db.prepare("SELECT 1 FROM contracts WHERE id = ?1 AND user_id = ?2");
    stmt.bind(1, SqlValue::of(contract_id)).bind(2, SqlValue::of(user_id));
    return stmt.step();
}

}  // namespace devserver
