#pragma once

// The migrated PostgreSQL for a whole test binary: the Supabase stand-ins and the migrations
// applied once into a template database, and each test's own database copied from it
// ("create database ... template ..."), which is fast and keeps tests independent.
//
// With QUORVEL_TEST_POSTGRES set to the socket folder of a running cluster whose database
// "quorvel" is migrated (scripts/test starts one with scripts/dev-database for a whole test
// run), that database is the template. Otherwise the binary starts a throw-away cluster of
// its own, stopped at exit.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

#include "postgres_cluster.hpp"

namespace quorvel_supabase_test {

inline constexpr const char* kTemplateDatabase = "quorvel_template";
inline constexpr const char* kSharedClusterEnv = "QUORVEL_TEST_POSTGRES";

class MigratedTemplate {
  public:
    explicit MigratedTemplate(const fs::path& supabase_dir) : owner_(getpid()) {
        const char* bindir = getenv("QUORVEL_PG_BINDIR");
        bindir_ = bindir != nullptr ? bindir : "/usr/lib/postgresql/15/bin";
        if (const char* shared = getenv(kSharedClusterEnv); shared != nullptr && *shared != '\0') {
            socket_dir_ = shared;
            template_ = "quorvel";
            return;
        }
        cluster_ = std::make_unique<PostgresCluster>();
        socket_dir_ = cluster_->socket_dir();
        template_ = kTemplateDatabase;
        require(psql("create database " + template_), "create");
        require(psql_file(supabase_dir / "tests" / "supabase_stand_ins.sql", template_),
                "the stand-ins");
        for (const auto& file : migration_files(supabase_dir))
            require(psql_file(file, template_), file.filename().string());
    }
    // Only the process that started a cluster stops it: a forked child that exits normally
    // runs this destructor too, and must leave the cluster to its parent.
    ~MigratedTemplate() {
        if (getpid() != owner_)
            (void)cluster_.release();
    }
    MigratedTemplate(const MigratedTemplate&) = delete;
    MigratedTemplate& operator=(const MigratedTemplate&) = delete;

    const fs::path& socket_dir() const { return socket_dir_; }

    // A new database with the migrated schema and no rows; its name.
    std::string fresh_database() {
        // The cluster outlives the processes of one run and process ids come round again, so
        // a random part keeps a name from meeting one an earlier process left behind.
        static const std::string nonce = [] {
            std::random_device device;
            return std::to_string(device()) + std::to_string(device() % 100000);
        }();
        const std::string name =
            "test_" + std::to_string(getpid()) + "_" + nonce + "_" + std::to_string(++next_);
        require(psql("create database " + name + " template " + template_), "create " + name);
        return name;
    }

    // The libpq connection string of a database of this cluster.
    std::string url(const std::string& database) const {
        return "host=" + socket_dir_.string() + " user=postgres dbname=" + database;
    }

    // psql with ON_ERROR_STOP, tuples only and unaligned, on one file or one command.
    CommandResult psql_file(const fs::path& file, const std::string& database = "postgres") const {
        return run_command(psql_prefix(database) + " -f " + shell_quote(file.string()));
    }
    CommandResult psql(const std::string& sql, const std::string& database = "postgres") const {
        return run_command(psql_prefix(database) + " -c " + shell_quote(sql));
    }

  private:
    std::string psql_prefix(const std::string& database) const {
        return shell_quote(bindir_ + "/psql") + " -X -q -t -A -v ON_ERROR_STOP=1 -h " +
               shell_quote(socket_dir_.string()) + " -U postgres -d " + shell_quote(database);
    }
    static void require(const CommandResult& result, const std::string& what) {
        if (result.exit_status != 0)
            throw std::runtime_error("PostgreSQL test database: " + what +
                                     " failed: " + result.output);
    }

    std::unique_ptr<PostgresCluster> cluster_;
    pid_t owner_;
    std::string bindir_;
    fs::path socket_dir_;
    std::string template_;
    std::atomic<int> next_{0};
};

// The binary's one template, made on first use.
inline MigratedTemplate& shared_template(const fs::path& supabase_dir) {
    static std::mutex mutex;
    static std::unique_ptr<MigratedTemplate> instance;
    const std::lock_guard lock(mutex);
    if (!instance)
        instance = std::make_unique<MigratedTemplate>(supabase_dir);
    return *instance;
}

}  // namespace quorvel_supabase_test
