#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tracker_core/result.hpp>
#include <vector>

namespace portal {

struct PgConnDeleter {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct PgResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

struct DbError {
    enum class Kind {
        Unavailable,  // no connection could be had in time
        Failed,       // the statement failed; `sqlstate` says how
    };
    Kind kind = Kind::Failed;
    std::string sqlstate;  // five characters, empty when unknown
    std::string message;   // the server's message, for the log only
};

// The rows of one statement as text (null is nullopt).
struct Rows {
    std::vector<std::vector<std::optional<std::string>>> rows;
};

using Param = std::optional<std::string>;

// A small pool of libpq connections to one database. Connections are opened on demand (so the
// portal starts while the database is down), at most `max_connections` at once; a request
// waits up to `wait` for one to come free.
class Database {
  public:
    Database(std::string conninfo, std::size_t max_connections, std::chrono::milliseconds wait);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs `sql` with bound `params` in one transaction as the signed-in user: role
    // authenticated and `claims_json` in request.jwt.claims, so that row-level security and
    // auth.uid() see the caller. Six statements in one round trip, whatever `sql` is.
    tracker_core::Result<Rows, DbError> run_as_user(const std::string& claims_json,
                                                    const std::string& sql,
                                                    const std::vector<Param>& params);

    // Runs `sql` in one transaction as role service_role, for the portal's own bookkeeping
    // (never for a user's data).
    tracker_core::Result<Rows, DbError> run_as_service(const std::string& sql,
                                                       const std::vector<Param>& params);

    // Whether a connection answers "select 1".
    bool ready();

  private:
    class Lease;
    tracker_core::Result<Rows, DbError> run_in_role(const char* role,
                                                    const std::optional<std::string>& claims,
                                                    const std::string& sql,
                                                    const std::vector<Param>& params);
    tracker_core::Result<PgConn, DbError> acquire();
    void give_back(PgConn conn);
    PgConn connect() const;

    std::string conninfo_;
    std::size_t max_connections_;
    std::chrono::milliseconds wait_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<PgConn> idle_;
    std::size_t open_ = 0;
};

}  // namespace portal
