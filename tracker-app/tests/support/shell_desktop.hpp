#pragma once

// A throw-away X desktop for the shell's tests: Xvfb on a display it picks itself, openbox
// and trayer (an XEmbed system tray), plus small helpers to run X clients and find a free
// loopback port. Everything started here is stopped by the destructors.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace shell_test {

// Exit status of a finished child: its code, or nothing when a signal ended it.
inline std::optional<int> exit_code_of(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return std::nullopt;
}

// One child process, ended with SIGTERM (then SIGKILL) when the holder goes.
class Child {
  public:
    Child() = default;
    explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   posix_spawn_file_actions_t* actions = nullptr) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e)
            environment.emplace_back(*e);
        environment.insert(environment.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], actions, nullptr, args.data(), envp.data()) != 0) {
            throw std::runtime_error("could not start " + argv[0]);
        }
    }
    // A child whose standard output and error both go to the file `log` (made anew).
    static Child logged(const std::vector<std::string>& argv, const std::string& log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        try {
            Child child(argv, {}, &actions);
            posix_spawn_file_actions_destroy(&actions);
            return child;
        } catch (...) {
            posix_spawn_file_actions_destroy(&actions);
            throw;
        }
    }
    Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    Child& operator=(Child&& other) noexcept {
        std::swap(pid_, other.pid_);
        return *this;
    }
    ~Child() { stop(); }

    pid_t pid() const { return pid_; }

    // Waits at most `timeout` for the child to end; its wait status when it did.
    std::optional<int> wait_for(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        if (!wait_for(std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            wait_for(std::chrono::seconds(5));
        }
    }

  private:
    pid_t pid_ = -1;
};

// Runs a short command to its end (bounded); true when it exited with 0.
inline bool run_command(const std::vector<std::string>& argv,
                        const std::vector<std::string>& env = {}) {
    Child child(argv, env);
    auto status = child.wait_for(std::chrono::seconds(20));
    return status && exit_code_of(*status) == 0;
}

inline int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The screen of a TrayDesktop, whether a compositing manager (xcompmgr) runs on it, and a
// folder where Xvfb keeps its frame buffer as a file (Xvfb_screen0, in XWD form), if any.
struct DesktopOptions {
    int width = 1280;
    int height = 800;
    bool compositing = false;
    std::string framebuffer_dir;
};

// Xvfb + openbox + trayer on a free display; without `with_tray`, a desktop with no tray.
class TrayDesktop {
  public:
    explicit TrayDesktop(DesktopOptions options = {}, bool with_tray = true) {
        const std::string screen =
            std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        std::vector<std::string> xvfb = {"Xvfb",      "-displayfd", std::to_string(pipe_fds[1]),
                                         "-screen",   "0",          screen,
                                         "-nolisten", "tcp",        "-noreset"};
        if (!options.framebuffer_dir.empty())
            xvfb.insert(xvfb.end(), {"-fbdir", options.framebuffer_dir});
        xvfb_ = Child(xvfb, {}, &actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        display_ = ":" + read_display_number(pipe_fds[0]);
        ::close(pipe_fds[0]);

        const std::vector<std::string> env = {"DISPLAY=" + display_};
        window_manager_ = Child({"openbox", "--sm-disable"}, env);
        if (!wait_until([&] {
                return shows("xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'");
            }))
            throw std::runtime_error("openbox did not take the screen of " + display_);
        if (with_tray)
            start_tray(env);
        if (options.compositing) {
            // Those who need it composited wait for the application to see the compositor.
            compositor_ = Child({"xcompmgr"}, env);
        }
    }

    const std::string& display() const { return display_; }

  private:
    static std::string read_display_number(int fd) {
        std::string number;
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0) {
            char c = 0;
            if (::read(fd, &c, 1) != 1 || c == '\n')
                break;
            number.push_back(c);
        }
        if (number.empty())
            throw std::runtime_error("Xvfb did not report its display");
        return number;
    }

    // Whether the shell command succeeds on this display.
    bool shows(const std::string& command) const {
        return run_command({"sh", "-c", command}, {"DISPLAY=" + display_});
    }

    // Polls `done` until it holds or the time is up (generous: a loaded machine starts X
    // clients slowly); whether it held.
    template <typename Predicate>
    static bool wait_until(Predicate done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return done();
    }

    // Starts trayer and waits until its panel is on screen; a trayer that exited or showed no
    // panel in time is reported and started again (it is the test's desktop, not the product).
    void start_tray(const std::vector<std::string>& env) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            tray_ = Child({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                           "--height", "24", "--SetDockType", "true", "--SetPartialStrut", "true"},
                          env);
            bool exited = false;
            const bool shown = wait_until([&] {
                exited = tray_.wait_for(std::chrono::milliseconds(0)).has_value();
                return exited ||
                       shows("xdotool search --onlyvisible --classname '^panel$' >/dev/null");
            });
            if (shown && !exited)
                return;
            std::fprintf(stderr, "trayer %s on %s; starting it again\n",
                         exited ? "exited" : "showed no panel", display_.c_str());
        }
        throw std::runtime_error("trayer did not show its panel on " + display_);
    }

    Child xvfb_;
    std::string display_;
    Child window_manager_;
    Child tray_;
    Child compositor_;
};

}  // namespace shell_test
