#pragma once

// One libpq connection to a test cluster, for tests that need several sessions at once: plain
// statements, one statement sent without waiting, and its outcome collected later.

#include <libpq-fe.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace quorvel_supabase_test {

// What a statement came to: its SQLSTATE ("" when it succeeded), the message and, for a
// query, the first column of the first row.
struct Outcome {
    std::string sqlstate;
    std::string message;
    std::string value;
    bool ok() const { return sqlstate.empty(); }
};

class PgConnection {
  public:
    explicit PgConnection(const std::string& socket_dir, const std::string& database = "postgres")
        : conn_(PQconnectdb(("host=" + socket_dir + " user=postgres dbname=" + database).c_str())) {
        if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK)
            throw std::runtime_error("cannot connect: " + std::string(PQerrorMessage(conn_.get())));
    }

    int backend_pid() const { return PQbackendPID(conn_.get()); }

    // Runs one or more statements and waits for them.
    Outcome run(const std::string& sql) {
        if (PQsendQuery(conn_.get(), sql.c_str()) != 1)
            return {"08000", PQerrorMessage(conn_.get()), {}};
        return collect();
    }

    // Sends the statements without waiting; collect() gets their outcome.
    bool send(const std::string& sql) { return PQsendQuery(conn_.get(), sql.c_str()) == 1; }

    // Waits for what was sent: the first failure, or the last result's first value.
    Outcome collect() {
        Outcome out;
        while (const Result result{PQgetResult(conn_.get())}) {
            const auto status = PQresultStatus(result.get());
            if (status == PGRES_FATAL_ERROR && out.ok()) {
                const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
                out.sqlstate = state != nullptr ? state : "?????";
                const char* message = PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY);
                out.message = message != nullptr ? message : "";
            } else if (status == PGRES_TUPLES_OK && PQntuples(result.get()) > 0) {
                out.value = PQgetvalue(result.get(), 0, 0);
            }
        }
        return out;
    }

  private:
    struct Finish {
        void operator()(PGconn* c) const { PQfinish(c); }
    };
    struct Clear {
        void operator()(PGresult* r) const { PQclear(r); }
    };
    using Result = std::unique_ptr<PGresult, Clear>;
    std::unique_ptr<PGconn, Finish> conn_;
};

}  // namespace quorvel_supabase_test
