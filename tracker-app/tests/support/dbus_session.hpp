#pragma once

// A private D-Bus session bus for a test: dbus-daemon on a socket of its own, named in
// DBUS_SESSION_BUS_ADDRESS while the session lives, and stopped with it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace app_test {

class DbusSession {
  public:
    DbusSession() {
        if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            previous_ = previous;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        daemon_ = start({"dbus-daemon", "--session", "--nofork", "--nosyslog",
                         "--print-address=" + std::to_string(fds[1])},
                        fds[1], -1);
        close(fds[1]);
        address_ = read_line(fds[0]);
        close(fds[0]);
        if (address_.empty()) {
            stop(daemon_);
            throw std::runtime_error("dbus-daemon did not start");
        }
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }

    ~DbusSession() {
        for (auto it = services_.rbegin(); it != services_.rend(); ++it)
            stop(*it);
        stop(daemon_);
        if (previous_)
            setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    DbusSession(const DbusSession&) = delete;
    DbusSession& operator=(const DbusSession&) = delete;

    const std::string& address() const { return address_; }

    // Starts a service on this bus and waits until it prints its first line ("ready").
    pid_t start_service(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const pid_t pid = start(argv, -1, fds[1]);
        close(fds[1]);
        const std::string line = read_line(fds[0]);
        close(fds[0]);
        services_.push_back(pid);
        if (line != "ready")
            throw std::runtime_error("the service " + argv[0] + " did not start");
        return pid;
    }

    void stop_service(pid_t pid) {
        stop(pid);
        std::erase(services_, pid);
    }

  private:
    static std::string read_line(int fd) {
        std::string line;
        pollfd readable{fd, POLLIN, 0};
        while (poll(&readable, 1, 10000) > 0) {
            char c = 0;
            if (read(fd, &c, 1) != 1 || c == '\n')
                break;
            line.push_back(c);
        }
        return line;
    }

    static pid_t start(const std::vector<std::string>& argv, int keep_fd, int stdout_fd) {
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
            dup2(stdout_fd >= 0 ? stdout_fd : devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
            if (keep_fd >= 0)
                fcntl(keep_fd, F_SETFD, 0);
            execvp(args[0], args.data());
            _exit(127);
        }
        return pid;
    }

    static void stop(pid_t pid) {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    std::string address_;
    std::optional<std::string> previous_;
    pid_t daemon_ = -1;
    std::vector<pid_t> services_;
};

}  // namespace app_test
