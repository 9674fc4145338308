#pragma once

// A private X desktop for integration tests: Xvfb on a display number it picks itself
// (-displayfd), openbox as the window manager, and X clients started by the test. Every
// process it starts is stopped when it goes away (and also if the test process dies).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"

namespace app_test {

class XvfbSession {
  public:
    explicit XvfbSession(int width = 1920, int height = 1080) {
        const char* previous = std::getenv("DISPLAY");
        if (previous != nullptr)
            previous_display_ = previous;
        start_server(width, height);
        setenv("DISPLAY", display_.c_str(), 1);
        openbox_ = spawn({"openbox", "--sm-disable"});
        if (!wait_for_window_manager()) {
            stop(openbox_);
            stop(server_);
            throw std::runtime_error("openbox did not start");
        }
    }

    ~XvfbSession() {
        for (auto it = clients_.rbegin(); it != clients_.rend(); ++it)
            stop(*it);
        stop(openbox_);
        stop(server_);
        if (previous_display_.empty()) {
            unsetenv("DISPLAY");
        } else {
            setenv("DISPLAY", previous_display_.c_str(), 1);
        }
    }

    XvfbSession(const XvfbSession&) = delete;
    XvfbSession& operator=(const XvfbSession&) = delete;

    // ":N"
    const std::string& display() const { return display_; }
    // The X server's process (e.g. to read its CPU time).
    pid_t server_pid() const { return server_; }

    // Starts an X client on this display; it is stopped with the session.
    pid_t start_client(const std::vector<std::string>& argv) {
        const pid_t pid = spawn(argv);
        clients_.push_back(pid);
        return pid;
    }

    // Stops one client started above.
    void stop_client(pid_t pid) {
        stop(pid);
        std::erase(clients_, pid);
    }

    // Runs a command on this display and returns its standard output.
    static std::string run(const std::string& command) {
        std::string output;
        FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
        if (pipe == nullptr)
            return output;
        std::array<char, 512> buffer{};
        while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) {
            output += buffer.data();
        }
        pclose(pipe);
        return output;
    }

    // Polls `done` every 50 ms for up to `limit`; true once it held.
    template <typename Predicate>
    static bool wait_until(Predicate done,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return done();
    }

  private:
    static pid_t spawn(const std::vector<std::string>& argv, int keep_fd = -1) {
        return spawn_child(argv, {.keep_fd = keep_fd});
    }

    static void stop(pid_t pid) { stop_child(pid); }

    void start_server(int width, int height) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        server_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                         "-nolisten", "tcp"},
                        fds[1]);
        close(fds[1]);
        std::string number;
        pollfd readable{fds[0], POLLIN, 0};
        while (poll(&readable, 1, 10000) > 0) {
            char c = 0;
            if (read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number.push_back(c);
        }
        close(fds[0]);
        if (number.empty()) {
            stop(server_);
            throw std::runtime_error("Xvfb did not start");
        }
        display_ = ":" + number;
    }

    static bool wait_for_window_manager() {
        return wait_until([] {
            return run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
                   std::string::npos;
        });
    }

    std::string display_;
    std::string previous_display_;
    pid_t server_ = -1;
    pid_t openbox_ = -1;
    std::vector<pid_t> clients_;
};

}  // namespace app_test
