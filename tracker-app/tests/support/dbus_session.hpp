#pragma once

// A private D-Bus session bus for a test: dbus-daemon on a socket of its own, named in
// DBUS_SESSION_BUS_ADDRESS while the session lives, and stopped with it.

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace app_test {

class DbusSession {
  public:
    DbusSession() {
        if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            previous_ = previous;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        daemon_ = spawn_child({"dbus-daemon", "--session", "--nofork", "--nosyslog",
                               "--print-address=" + std::to_string(fds[1])},
                              {.keep_fd = fds[1]});
        close(fds[1]);
        address_ = read_line(fds[0]);
        close(fds[0]);
        if (address_.empty()) {
            stop_child(daemon_);
            throw std::runtime_error("dbus-daemon did not start");
        }
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }

    ~DbusSession() {
        for (auto it = services_.rbegin(); it != services_.rend(); ++it)
            stop_child(*it);
        stop_child(daemon_);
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
        const pid_t pid = spawn_child(argv, {.stdout_fd = fds[1]});
        close(fds[1]);
        const std::string line = read_line(fds[0]);
        close(fds[0]);
        services_.push_back(pid);
        if (line != "ready")
            throw std::runtime_error("the service " + argv[0] + " did not start");
        return pid;
    }

    void stop_service(pid_t pid) {
        stop_child(pid);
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

    std::string address_;
    std::optional<std::string> previous_;
    pid_t daemon_ = -1;
    std::vector<pid_t> services_;
};

}  // namespace app_test
