/*
 * Runs each SQL statement in its own transaction under a chosen role, on connections borrowed from
 * a bounded pool. A call acquires a connection, wraps it in a Lease, sends the transaction and
 * collects the results, and the Lease's destructor returns the connection. The idle list and the
 * count of open connections are shared between threads under one mutex, with a condition variable
 * waking those that wait. Errors come back as values that separate "no connection" from "the
 * statement failed".
 */
#include "database.hpp"

#include <tracker_core/logging.hpp>

namespace portal {
namespace {

using tracker_core::err;

// Without a result, as when sending fails, the SQLSTATE stays empty and the message comes from the
// connection.
DbError failure_of(const PGresult* result, PGconn* conn) {
    DbError error;
    error.kind = DbError::Kind::Failed;
    if (result != nullptr) {
        const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        error.sqlstate = state != nullptr ? state : "";
        const char* message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        error.message = message != nullptr ? message : "";
    }
    if (error.message.empty())
        error.message = PQerrorMessage(conn);
    return error;
}

// Queues one statement of a pipeline.
bool send_step(PGconn* conn, const std::string& sql, const std::vector<Param>& params) {
    // These pointers borrow from params, which must stay alive until libpq has copied the values
    // during the send call. A nullopt becomes a null pointer, which is SQL NULL.
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params)
        values.push_back(p ? p->c_str() : nullptr);
    return PQsendQueryParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0) == 1;
}

bool succeeded(const PgResult& result) {
    if (!result)
        return false;
    const auto status = PQresultStatus(result.get());
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

Rows rows_of(const PGresult* result) {
    Rows out;
    const int rows = PQntuples(result);
    const int cols = PQnfields(result);
    for (int r = 0; r < rows; ++r) {
        std::vector<std::optional<std::string>> row;
        for (int c = 0; c < cols; ++c) {
            // PQgetvalue gives an empty string for a null, so only this test keeps the two apart.
            if (PQgetisnull(result, r, c))
                row.emplace_back(std::nullopt);
            else
                row.emplace_back(std::string(PQgetvalue(result, r, c),
                                             static_cast<std::size_t>(PQgetlength(result, r, c))));
        }
        out.rows.push_back(std::move(row));
    }
    return out;
}

}  // namespace

Database::Database(std::string conninfo, std::size_t max_connections,
                   std::chrono::milliseconds wait)
    : conninfo_(std::move(conninfo)), max_connections_(max_connections), wait_(wait) {}

Database::~Database() = default;

PgConn Database::connect() const {
    // Short connect and TCP time-outs unless the connection string names its own, so that a
    // database lost on the network fails requests instead of holding them.
    const char* keys[] = {"connect_timeout",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          "tcp_user_timeout",
                          "application_name",
                          "dbname",
                          nullptr};
    // The connection string goes last, as dbname, and the final argument 1 lets libpq expand it.
    // Later settings win over earlier ones, so whatever it names overrides the defaults listed
    // before it.
    const char* values[] = {"5",    "10", "5", "3", "15000", "quorvel-portal", conninfo_.c_str(),
                            nullptr};
    PgConn conn(PQconnectdbParams(keys, values, 1));
    // A failed attempt normally still yields a connection object that carries the message; a null
    // means libpq could not allocate one.
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        tracker_core::logger("portal::database")
            ->warn("cannot connect to the database: {}",
                   conn ? PQerrorMessage(conn.get()) : "out of memory");
        return nullptr;
    }
    return conn;
}

tracker_core::Result<PgConn, DbError> Database::acquire() {
    std::unique_lock lock(mutex_);
    const bool got =
        freed_.wait_for(lock, wait_, [this] { return !idle_.empty() || open_ < max_connections_; });
    if (!got)
        return err(DbError{DbError::Kind::Unavailable, "", "every database connection is busy"});
    if (!idle_.empty()) {
        // Takes the connection returned most recently.
        PgConn conn = std::move(idle_.back());
        idle_.pop_back();
        return conn;
    }
    // The slot is reserved before unlocking, so other threads cannot exceed the limit while this
    // one connects, and a slow connect does not block the pool. open_ therefore counts idle, lent
    // and still connecting connections alike.
    ++open_;
    lock.unlock();
    PgConn conn = connect();
    if (!conn) {
        // Gives the reserved slot back and wakes one waiter, which may then try to connect itself.
        lock.lock();
        --open_;
        freed_.notify_one();
        return err(DbError{DbError::Kind::Unavailable, "", "the database is unreachable"});
    }
    return conn;
}

void Database::give_back(PgConn conn) {
    std::lock_guard lock(mutex_);
    // A broken connection or one left inside a transaction is closed, not reused.
    if (conn && PQstatus(conn.get()) == CONNECTION_OK &&
        PQtransactionStatus(conn.get()) == PQTRANS_IDLE) {
        idle_.push_back(std::move(conn));
    } else {
        conn.reset();
        --open_;
    }
    // Needed in both cases: a waiter can use either the idle connection or the slot that closing
    // one has freed.
    freed_.notify_one();
}

// Hands the connection back to the pool however the work ends.
class Database::Lease {
  public:
    Lease(Database& db, PgConn conn) : db_(db), conn_(std::move(conn)) {}
    ~Lease() { db_.give_back(std::move(conn_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PGconn* get() const { return conn_.get(); }

  private:
    Database& db_;
    PgConn conn_;
};

// The role is joined into the SQL text because SET takes no bound parameters, so it must be a
// fixed name, never input; both callers pass literals.
tracker_core::Result<Rows, DbError> Database::run_in_role(const char* role,
                                                          const std::optional<std::string>& claims,
                                                          const std::string& sql,
                                                          const std::vector<Param>& params) {
    QUORVEL_TRY(conn, acquire());
    Lease lease(*this, std::move(conn));
    PGconn* c = lease.get();
    // The whole transaction goes out in one pipeline: one round trip to the database.
    struct Step {
        std::string sql;
        std::vector<Param> params;
    };
    // "begin" must come first, since "set local" takes effect only inside a transaction. Role and
    // time-out end with that transaction, so the next borrower does not inherit them.
    std::vector<Step> steps = {{"begin", {}},
                               {std::string("set local role ") + role, {}},
                               {"set local statement_timeout = '5s'", {}}};
    // set_config is a function and so can take the claims as a bound value; its third argument,
    // true, limits the setting to this transaction.
    if (claims)
        steps.push_back({"select set_config('request.jwt.claims', $1, true)", {Param(*claims)}});
    // The caller's statement is at index 3 without claims and 4 with them; only its result is
    // kept.
    const std::size_t work_index = steps.size();
    steps.push_back({sql, params});
    steps.push_back({"commit", {}});
    if (PQenterPipelineMode(c) != 1)
        return tracker_core::err(failure_of(nullptr, c));
    bool sent = true;
    for (const auto& step : steps)
        sent = sent && send_step(c, step.sql, step.params);
    sent = sent && PQpipelineSync(c) == 1 && PQflush(c) == 0;
    std::optional<DbError> error;
    if (!sent)
        error = failure_of(nullptr, c);
    PgResult work;
    for (std::size_t i = 0; sent && i < steps.size(); ++i) {
        // Each step's results end with a null.
        while (PGresult* raw = PQgetResult(c)) {
            PgResult result(raw);
            const auto status = PQresultStatus(raw);
            // After one step fails, the server skips the rest and they report as aborted, so only
            // the first error names the cause.
            if (!error && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
                error = failure_of(raw, c);
            if (i == work_index)
                work = std::move(result);
        }
    }
    // Then the synchronisation point.
    while (sent) {
        // The synchronisation result must be consumed too, because libpq refuses to leave pipeline
        // mode while results are pending.
        PgResult result(PQgetResult(c));
        if (!result || PQresultStatus(result.get()) == PGRES_PIPELINE_SYNC)
            break;
    }
    PQexitPipelineMode(c);
    if (error) {
        // A failed statement leaves the explicit transaction open. Rolling it back returns the
        // connection to idle, so give_back can keep it instead of closing it. PQexec works only
        // once pipeline mode has ended.
        if (PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) != PQTRANS_IDLE)
            PgResult(PQexec(c, "rollback"));
        return tracker_core::err(*error);
    }
    // Reached only after "commit" has succeeded as well, so an error raised at commit is reported
    // instead of rows.
    return rows_of(work.get());
}

tracker_core::Result<Rows, DbError> Database::run_as_user(const std::string& claims_json,
                                                          const std::string& sql,
                                                          const std::vector<Param>& params) {
    return run_in_role("authenticated", claims_json, sql, params);
}

tracker_core::Result<Rows, DbError> Database::run_as_service(const std::string& sql,
                                                             const std::vector<Param>& params) {
    return run_in_role("service_role", std::nullopt, sql, params);
}

// Borrows from the same pool as requests, so it can wait for a free connection and answers false
// when none comes free in time.
bool Database::ready() {
    auto conn = acquire();
    if (!conn)
        return false;
    Lease lease(*this, std::move(conn).value());
    PgResult result(PQexec(lease.get(), "select 1"));
    return succeeded(result);
}

}  // namespace portal
