#pragma once

// One throw-away PostgreSQL cluster for a whole test binary, with the Supabase stand-ins and
// the migrations applied once into a template database; each test takes its own database
// copied from the template ("create database ... template ..."), which is fast and keeps
// tests independent.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "postgres_cluster.hpp"

namespace quorvel_supabase_test {

inline constexpr const char* kTemplateDatabase = "quorvel_template";

class MigratedTemplate {
  public:
    explicit MigratedTemplate(const fs::path& supabase_dir)
        : cluster_(std::make_unique<PostgresCluster>()), owner_(getpid()) {
        require(cluster_->psql("create database " + std::string(kTemplateDatabase)), "create");
        require(cluster_->psql_file(supabase_dir / "tests" / "supabase_stand_ins.sql",
                                    kTemplateDatabase),
                "the stand-ins");
        for (const auto& file : migration_files(supabase_dir))
            require(cluster_->psql_file(file, kTemplateDatabase), file.filename().string());
    }
    // Only the process that started the cluster stops it: a forked child that exits normally
    // runs this destructor too, and must leave the cluster to its parent.
    ~MigratedTemplate() {
        if (getpid() != owner_)
            (void)cluster_.release();
    }
    MigratedTemplate(const MigratedTemplate&) = delete;
    MigratedTemplate& operator=(const MigratedTemplate&) = delete;

    const PostgresCluster& cluster() const { return *cluster_; }

    // A new database with the migrated schema and no rows; its name.
    std::string fresh_database() {
        const std::string name = "test_" + std::to_string(++next_);
        require(cluster_->psql("create database " + name + " template " + kTemplateDatabase),
                "create " + name);
        return name;
    }

    // The libpq connection string of a database of this cluster.
    std::string url(const std::string& database) const {
        return "host=" + cluster_->socket_dir().string() + " user=postgres dbname=" + database;
    }

  private:
    static void require(const CommandResult& result, const std::string& what) {
        if (result.exit_status != 0)
            throw std::runtime_error("PostgreSQL test database: " + what +
                                     " failed: " + result.output);
    }

    std::unique_ptr<PostgresCluster> cluster_;
    pid_t owner_;
    std::atomic<int> next_{0};
};

// The binary's one cluster, started on first use and stopped at exit.
inline MigratedTemplate& shared_template(const fs::path& supabase_dir) {
    static std::mutex mutex;
    static std::unique_ptr<MigratedTemplate> instance;
    const std::lock_guard lock(mutex);
    if (!instance)
        instance = std::make_unique<MigratedTemplate>(supabase_dir);
    return *instance;
}

}  // namespace quorvel_supabase_test
