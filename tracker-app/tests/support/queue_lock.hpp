#pragma once

// The offline queue held locked by a second process (quorvel-queue-locker) for as long as the
// holder lives or until release(): every write of the application's own connection fails
// meanwhile, as when another program keeps the database busy.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

extern char** environ;

namespace app_test {

class QueueLock {
  public:
    // Blocks until the second process holds the lock; throws when it could not take it.
    QueueLock(const std::string& locker, const std::filesystem::path& database) {
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        const std::string file = database.string();
        char* argv[] = {const_cast<char*>(locker.c_str()), const_cast<char*>(file.c_str()),
                        nullptr};
        const int spawned = posix_spawn(&pid_, locker.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        input_ = to_child[1];
        if (spawned != 0) {
            pid_ = -1;
            ::close(from_child[0]);
            release();
            throw std::runtime_error("could not start " + locker);
        }
        std::string line;
        char c = 0;
        while (line != "locked" && ::read(from_child[0], &c, 1) == 1) {
            if (c != '\n')
                line += c;
        }
        ::close(from_child[0]);
        if (line != "locked") {
            release();
            throw std::runtime_error("the second process could not lock " + file);
        }
    }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;
    ~QueueLock() { release(); }

    // Ends the lock: the second process commits and exits.
    void release() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
};

}  // namespace app_test
