/*
 * Runs SQL over one libpq connection and returns each answer as rows of text or as the server's
 * error fields. connect() opens the session, and exec() carries the statements that follow,
 * including the begin, commit and rollback that PgTransaction sends. exec() takes no lock itself,
 * so a caller that shares the database holds lock() across the statements that belong together.
 */
#include "pg_database.hpp"

namespace devserver {
namespace {

struct Clear {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultHandle = std::unique_ptr<PGresult, Clear>;

std::optional<std::string> error_field(const PGresult* result, int field) {
    const char* value = PQresultErrorField(result, field);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

PgError error_of(const PGresult* result, PGconn* conn) {
    // libpq returns no result when it runs out of memory or cannot send the command, so the
    // connection's own message is the one to report.
    if (result == nullptr)
        return {"08006", PQerrorMessage(conn), std::nullopt, std::nullopt};
    return {error_field(result, PG_DIAG_SQLSTATE).value_or("XX000"),
            error_field(result, PG_DIAG_MESSAGE_PRIMARY).value_or(PQerrorMessage(conn)),
            error_field(result, PG_DIAG_MESSAGE_DETAIL), error_field(result, PG_DIAG_MESSAGE_HINT)};
}

PgRows rows_of(const PGresult* result) {
    PgRows out;
    const int rows = PQntuples(result);
    const int cols = PQnfields(result);
    out.rows.reserve(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        auto& row = out.rows.emplace_back();
        for (int c = 0; c < cols; ++c) {
            // PQgetvalue gives an empty string for a null, so only this test keeps a null apart
            // from "".
            if (PQgetisnull(result, r, c))
                row.emplace_back(std::nullopt);
            else
                row.emplace_back(std::string(PQgetvalue(result, r, c),
                                             static_cast<std::size_t>(PQgetlength(result, r, c))));
        }
    }
    return out;
}

}  // namespace

tracker_core::Result<std::unique_ptr<PgDatabase>, std::string> PgDatabase::connect(
    const std::string& url) {
    std::unique_ptr<PgDatabase> db(new PgDatabase(PQconnectdb(url.c_str())));
    if (!db->conn_ || PQstatus(db->conn_.get()) != CONNECTION_OK) {
        const std::string why = db->conn_ ? PQerrorMessage(db->conn_.get()) : "out of memory";
        return tracker_core::err("cannot connect to the database: " + why);
    }
    if (auto set = db->exec("set timezone = 'UTC'"); !set)
        return tracker_core::err("cannot set up the database session: " + set.error().message);
    return db;
}

PgResult<PgRows> PgDatabase::exec(const std::string& sql, const std::vector<PgParam>& params) {
    // A server that restarted since: connect again before the statement (its error, if that
    // fails, is the answer).
    if (PQstatus(conn_.get()) == CONNECTION_BAD) {
        PQreset(conn_.get());
        if (PQstatus(conn_.get()) == CONNECTION_OK)
            PQclear(PQexec(conn_.get(), "set timezone = 'UTC'"));
    }
    std::vector<const char*> values;
    values.reserve(params.size());
    // The array borrows pointers from params, which outlives the call; a null pointer is sent as
    // SQL null.
    for (const auto& p : params)
        values.push_back(p ? p->c_str() : nullptr);
    const ResultHandle result(PQexecParams(conn_.get(), sql.c_str(),
                                           static_cast<int>(values.size()), nullptr, values.data(),
                                           nullptr, nullptr, 0));
    const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        return tracker_core::err(error_of(result.get(), conn_.get()));
    return rows_of(result.get());
}

std::string PgDatabase::quote_identifier(const std::string& name) const {
    std::unique_ptr<char, decltype(&PQfreemem)> quoted(
        PQescapeIdentifier(conn_.get(), name.c_str(), name.size()), &PQfreemem);
    // On failure libpq returns null. The zero-length name "" is one PostgreSQL refuses, so the
    // statement fails instead of running with the name unquoted.
    return quoted ? std::string(quoted.get()) : std::string("\"\"");
}

PgTransaction::PgTransaction(PgDatabase& db) : db_(db) {
    // Stays false when begin fails; the destructor then sends no rollback and commit() reports
    // 25P01.
    open_ = static_cast<bool>(db_.exec("begin"));
}

PgTransaction::~PgTransaction() {
    if (open_)
        (void)db_.exec("rollback");
}

PgResult<PgRows> PgTransaction::commit() {
    if (!open_)
        return tracker_core::err(PgError{"25P01", "no transaction is open", {}, {}});
    // Cleared before the commit is sent, so the destructor adds no rollback, whether the commit
    // succeeds or fails.
    open_ = false;
    return db_.exec("commit");
}

}  // namespace devserver
