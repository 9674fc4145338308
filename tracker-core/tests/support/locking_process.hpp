#pragma once

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A second process that opens an SQLite file on its own connection, runs `sql` (which takes
// the lock to hold), and keeps the connection until `hold` has passed or, without a hold,
// until release() is called; its locks end with it. The constructor returns once the child
// holds the lock, and throws when a statement failed there.
class LockingProcess {
  public:
    LockingProcess(const std::filesystem::path& file, std::vector<std::string> sql,
                   std::optional<std::chrono::milliseconds> hold = std::nullopt) {
        int ready[2];
        int go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            run_child(file, sql, hold, ready[1], go[0]);
        }
        ::close(ready[1]);
        ::close(go[0]);
        release_fd_ = go[1];
        char answer = 0;
        const bool told = ::read(ready[0], &answer, 1) == 1;
        ::close(ready[0]);
        if (!told || answer != 'k') {
            release();
            throw std::runtime_error("the locking process could not take its lock");
        }
    }
    ~LockingProcess() { release(); }
    LockingProcess(const LockingProcess&) = delete;
    LockingProcess& operator=(const LockingProcess&) = delete;

    // Lets the child end and waits for it.
    void release() {
        if (release_fd_ >= 0) {
            ::close(release_fd_);
            release_fd_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

  private:
    [[noreturn]] static void run_child(const std::filesystem::path& file,
                                       const std::vector<std::string>& sql,
                                       std::optional<std::chrono::milliseconds> hold, int ready,
                                       int release) {
        sqlite3* db = nullptr;
        bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK;
        for (const auto& statement : sql) {
            if (ok)
                ok = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        }
        if (!ok)
            std::fprintf(stderr, "locking process: %s (%d)\n", sqlite3_errmsg(db),
                         sqlite3_extended_errcode(db));
        const char answer = ok ? 'k' : 'e';
        (void)!::write(ready, &answer, 1);
        if (hold) {
            std::this_thread::sleep_for(*hold);
        } else {
            char byte = 0;
            (void)!::read(release, &byte, 1);  // returns when the parent closes its end
        }
        ::_exit(0);  // the connection's locks end with the process
    }

    pid_t pid_ = -1;
    int release_fd_ = -1;
};

}  // namespace test_support
