#pragma once

// A throw-away PostgreSQL 15 cluster for one test: initdb into a fresh temporary folder,
// the server on a Unix socket in that folder (no TCP port, so parallel tests never clash),
// stopped and removed by the destructor. PostgreSQL refuses to run as root, so under root
// the server runs as the unprivileged user "nobody". psql runs as the caller.

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvel_supabase_test {

namespace fs = std::filesystem;

struct CommandResult {
    int exit_status = -1;
    std::string output;  // standard output and standard error together
};

// Quotes one argument for /bin/sh.
inline std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

inline CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        result.output.append(chunk.data(), n);
    const int status = pclose(pipe);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class PostgresCluster {
  public:
    PostgresCluster() {
        const char* bindir = getenv("QUORVEL_PG_BINDIR");
        bindir_ = bindir != nullptr ? bindir : "/usr/lib/postgresql/15/bin";
        // Under root the folder must be reachable by "nobody": /tmp is, a private TMPDIR may
        // not be.
        const fs::path base = geteuid() == 0 ? fs::path("/tmp") : fs::temp_directory_path();
        std::string pattern = (base / "quorvel-pg-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        as_user_ = geteuid() == 0 ? "runuser -u nobody -- " : "";
        if (geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            if (nobody == nullptr || chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
                throw std::runtime_error("cannot hand " + dir_.string() + " to nobody");
        }
        chmod(dir_.c_str(), 0700);
        const auto init = run_command(as_user_ + shell_quote(bindir_ + "/initdb") + " -D " +
                                      shell_quote((dir_ / "data").string()) +
                                      " -U postgres --auth=trust -E UTF8 --locale=C");
        if (init.exit_status != 0)
            throw std::runtime_error("initdb failed: " + init.output);
        start();
    }
    ~PostgresCluster() {
        stop();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    const fs::path& socket_dir() const { return dir_; }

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
               shell_quote(dir_.string()) + " -U postgres -d " + shell_quote(database);
    }

    void start() {
        const std::string log = (dir_ / "server.log").string();
        const std::string command =
            as_user_ + shell_quote(bindir_ + "/pg_ctl") + " -D " +
            shell_quote((dir_ / "data").string()) + " -l " + shell_quote(log) + " -w -t 30" +
            " -o " +
            shell_quote("-k " + dir_.string() +
                        " -c listen_addresses= -c fsync=off -c full_page_writes=off "
                        "-c synchronous_commit=off") +
            " start";
        const auto started = run_command(command);
        if (started.exit_status != 0) {
            std::ifstream in(log);
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            throw std::runtime_error("PostgreSQL did not start: " + started.output + text);
        }
    }

    void stop() {
        (void)run_command(as_user_ + shell_quote(bindir_ + "/pg_ctl") + " -D " +
                          shell_quote((dir_ / "data").string()) + " -m immediate -w stop");
    }

    std::string bindir_;
    fs::path dir_;
    std::string as_user_;
};

// The migration files in the order the Supabase tool applies them (by their timestamp names).
inline std::vector<fs::path> migration_files(const fs::path& supabase_dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(supabase_dir / "migrations")) {
        if (entry.path().extension() == ".sql")
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace quorvel_supabase_test
