#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devserver {

// Thrown for SQLite failures that are program errors (a broken schema, a full disk);
// the server turns it into a 500 answer.
struct StoreFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One value bound to a statement parameter.
struct SqlValue {
    enum class Kind { Null, Integer, Real, Text, Blob };
    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    double real = 0.0;
    std::string text;  // text or blob bytes

    static SqlValue null() { return {}; }
    static SqlValue of(std::int64_t v) { return {Kind::Integer, v, 0.0, {}}; }
    static SqlValue of(double v) { return {Kind::Real, 0, v, {}}; }
    static SqlValue of(std::string v) { return {Kind::Text, 0, 0.0, std::move(v)}; }
    static SqlValue of(bool v) { return of(static_cast<std::int64_t>(v ? 1 : 0)); }
    static SqlValue blob(std::string bytes) { return {Kind::Blob, 0, 0.0, std::move(bytes)}; }
};

// A prepared statement; finalised when it goes out of scope.
class Stmt {
  public:
    Stmt(sqlite3* db, std::string_view sql);
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int index, const SqlValue& value);
    Stmt& bind_all(const std::vector<SqlValue>& values);
    // Binds a named parameter such as ":user_id".
    Stmt& bind_named(const char* name, const SqlValue& value);
    // Binds the unnamed "?" parameters, in the order they appear, skipping named ones.
    Stmt& bind_unnamed(const std::vector<SqlValue>& values);
    // Advances; true while a row is available.
    bool step();
    // Runs to completion, ignoring rows.
    void run();

    bool is_null(int col) const;
    std::int64_t integer(int col) const;
    double real(int col) const;
    std::string text(int col) const;
    std::optional<std::string> optional_text(int col) const;
    int column_type(int col) const;

  private:
    struct Finalizer {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// The server's database: one connection, used under the server's lock.
class Db {
  public:
    explicit Db(const std::filesystem::path& file);
    sqlite3* handle() const { return db_.get(); }

    Stmt prepare(std::string_view sql) const { return Stmt(db_.get(), sql); }
    void exec(std::string_view sql) const;
    std::int64_t changes() const { return sqlite3_changes64(db_.get()); }

  private:
    struct Closer {
        void operator()(sqlite3* d) const { sqlite3_close_v2(d); }
    };
    std::unique_ptr<sqlite3, Closer> db_;
    void create_schema() const;
};

// Runs a block of statements atomically: commits on commit(), rolls back otherwise.
class Transaction {
  public:
    explicit Transaction(const Db& db);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    void commit();

  private:
    const Db& db_;
    bool done_ = false;
};

// Users and contracts, shared by several modules.
std::optional<std::string> find_user_by_email(const Db& db, const std::string& email);
std::string ensure_user(const Db& db, const std::string& email);
std::optional<std::string> user_email(const Db& db, const std::string& user_id);
bool user_owns_contract(const Db& db, const std::string& user_id, const std::string& contract_id);

}  // namespace devserver
