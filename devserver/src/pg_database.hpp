#pragma once

#include <libpq-fe.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tracker_core/result.hpp>
#include <vector>

namespace devserver {

// What PostgreSQL said when a statement failed: its SQLSTATE and the message, detail and
// hint fields of the error report (absent fields are empty).
struct PgError {
    std::string sqlstate;
    std::string message;
    std::optional<std::string> detail;
    std::optional<std::string> hint;
};

// The rows of a statement as text; a null value is nullopt.
struct PgRows {
    std::vector<std::vector<std::optional<std::string>>> rows;
};

template <typename T>
using PgResult = tracker_core::Result<T, PgError>;

// A parameter of a statement: text PostgreSQL reads as the parameter's inferred type, or
// null.
using PgParam = std::optional<std::string>;

// One connection to the project's database, used by one caller at a time (`lock()`).
class PgDatabase {
  public:
    // Connects with a libpq connection string or URL; the session runs in UTC so that
    // timestamps come back as the hosted service writes them.
    static tracker_core::Result<std::unique_ptr<PgDatabase>, std::string> connect(
        const std::string& url);

    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

    // Runs one statement with bound parameters.
    PgResult<PgRows> exec(const std::string& sql, const std::vector<PgParam>& params = {});

    // Quotes an identifier for SQL text.
    std::string quote_identifier(const std::string& name) const;

  private:
    struct Finish {
        void operator()(PGconn* c) const { PQfinish(c); }
    };
    explicit PgDatabase(PGconn* conn) : conn_(conn) {}
    std::unique_ptr<PGconn, Finish> conn_;
    std::mutex mutex_;
};

// Runs statements as one transaction: rolled back unless commit() succeeded.
class PgTransaction {
  public:
    explicit PgTransaction(PgDatabase& db);
    PgTransaction(const PgTransaction&) = delete;
    PgTransaction& operator=(const PgTransaction&) = delete;
    ~PgTransaction();
    PgResult<PgRows> exec(const std::string& sql, const std::vector<PgParam>& params = {}) {
        return db_.exec(sql, params);
    }
    PgResult<PgRows> commit();

  private:
    PgDatabase& db_;
    bool open_ = false;
};

}  // namespace devserver
