#pragma once

// Starting and stopping the helper processes of a test fixture. A child gets SIGTERM when
// the test process dies, so nothing outlives a crashed test.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace app_test {

struct ChildOutput {
    // Where standard output and standard error go; -1: /dev/null.
    int stdout_fd = -1;
    int stderr_fd = -1;
    // A descriptor the child keeps open across exec; -1: none.
    int keep_fd = -1;
};

inline pid_t spawn_child(const std::vector<std::string>& argv, ChildOutput output = {}) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDIN_FILENO);
        dup2(output.stdout_fd >= 0 ? output.stdout_fd : devnull, STDOUT_FILENO);
        dup2(output.stderr_fd >= 0 ? output.stderr_fd : devnull, STDERR_FILENO);
        if (output.keep_fd >= 0)
            fcntl(output.keep_fd, F_SETFD, 0);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// True once the child has ended within `limit` (polled every 20 ms); it is then reaped.
inline bool wait_child(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// SIGTERM, two seconds' grace, then SIGKILL.
inline void stop_child(pid_t pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (wait_child(pid, std::chrono::seconds(2)))
        return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace app_test
