#pragma once

// A private headless Wayland desktop for integration tests: sway on the headless wlroots
// backend with the pixman renderer, in its own runtime folder and D-Bus session. sway
// refuses to run as root, so under root (as in CI) it runs as a dedicated unprivileged
// user created on first use; this process, still root, reaches its sockets. Clients are
// started through sway ("exec"), so they run as that user with the compositor's
// WAYLAND_DISPLAY and the DISPLAY of its XWayland. The environment of this process points
// at the desktop while the session lives.
//
// A sway that does not come up is an error that says why (its exit status or the time
// waited, and the end of its log), never a reason to skip: the tests that need it fail.
// $QUORVEL_TEST_SWAY names another compositor program to run in sway's place, so that
// this failure can itself be tested.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "xvfb_fixture.hpp"

namespace app_test {

class SwaySession {
  public:
    static constexpr const char* kUser = "quorvel-wayland";
    // How long sway may take to listen on its socket; a loaded machine has taken over 20 s.
    static constexpr std::chrono::seconds kStartPatience{120};

    // `config`: extra lines of sway's configuration.
    explicit SwaySession(int width = 1280, int height = 720, const std::string& config = {}) {
        namespace fs = std::filesystem;
        char dir_template[] = "/tmp/quorvel-sway-XXXXXX";
        if (mkdtemp(dir_template) == nullptr)
            throw std::runtime_error("no runtime folder");
        dir_ = dir_template;
        const bool root = geteuid() == 0;
        if (root)
            ensure_user();
        {
            std::ofstream out(dir_ + "/config");
            out << "output HEADLESS-1 resolution " << width << "x" << height
                << " bg #000000 solid_color\n"
                << "default_border none\nfocus_follows_mouse no\n"
                << config << "\n";
        }
        if (root) {
            const passwd* user = getpwnam(kUser);
            if (user == nullptr)
                throw std::runtime_error("no test user");
            for (const auto& path : {dir_, dir_ + "/config"}) {
                if (chown(path.c_str(), user->pw_uid, user->pw_gid) != 0)
                    throw std::runtime_error("cannot hand the runtime folder over");
            }
        }
        chmod(dir_.c_str(), 0700);

        std::vector<std::string> argv;
        if (root)
            argv = {"runuser", "-u", kUser, "--"};
        for (const std::string& a :
             {std::string("env"), std::string("-i"), std::string("PATH=/usr/bin:/bin"),
              "XDG_RUNTIME_DIR=" + dir_, "HOME=" + dir_, std::string("WLR_BACKENDS=headless"),
              std::string("WLR_LIBINPUT_NO_DEVICES=1"), std::string("WLR_RENDERER=pixman"),
              std::string("XDG_CURRENT_DESKTOP=sway"), std::string("dbus-run-session"),
              std::string("--"), compositor(), std::string("-c"), dir_ + "/config"}) {
            argv.push_back(a);
        }
        const int log =
            open((dir_ + "/sway.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        sway_ = spawn_child(argv, {.stdout_fd = log, .stderr_fd = log});
        close(log);
        std::optional<int> ended;
        const bool listening = XvfbSession::wait_until(
            [&] {
                int status = 0;
                if (waitpid(sway_, &status, WNOHANG) == sway_) {
                    ended = status;
                    sway_ = -1;
                    return true;
                }
                return !socket_path().empty();
            },
            kStartPatience);
        if (!listening || ended) {
            stop_sway();
            const std::string why = start_failure(ended);
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
            throw std::runtime_error(why);
        }
        save_env("XDG_RUNTIME_DIR");
        save_env("WAYLAND_DISPLAY");
        save_env("SWAYSOCK");
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        setenv("WAYLAND_DISPLAY", "wayland-1", 1);
    }

    ~SwaySession() {
        for (const auto& [name, value] : saved_env_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        stop_sway();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;

    const std::string& runtime_dir() const { return dir_; }

    // The sway IPC socket, empty until sway listens.
    std::string socket_path() const {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
            const std::string name = entry.path().filename();
            if (name.rfind("sway-ipc.", 0) == 0)
                return entry.path();
        }
        return {};
    }

    // Runs swaymsg with these arguments; its standard output.
    std::string swaymsg(const std::string& args) const {
        return XvfbSession::run("swaymsg -s '" + socket_path() + "' " + args);
    }

    // Starts a client through sway (it runs as sway's user with sway's environment).
    void exec(const std::string& command) const { swaymsg("exec '" + command + "'"); }

    // sway's XWayland display, with this process's user let on (it admits only the user it
    // runs as): a child turned into that user adds "localuser:<this user>" to the server's
    // host list. Empty when that fails.
    std::string xwayland_display() const {
        const std::string file = dir_ + "/display";
        exec("sh -c \"echo $DISPLAY > " + file + "\"");
        std::string display;
        XvfbSession::wait_until(
            [&] {
                std::ifstream in(file);
                std::getline(in, display);
                return !display.empty();
            },
            std::chrono::seconds(60));
        if (display.empty() || !admit_this_user(display))
            return {};
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        const bool connected = xcb_connection_has_error(c) == 0;
        xcb_disconnect(c);
        return connected ? display : std::string{};
    }

  private:
    static bool admit_this_user(const std::string& display) {
        const passwd* owner = getpwnam(kUser);
        const passwd* me = getpwuid(geteuid());
        if (me == nullptr)
            return false;
        if (owner == nullptr || owner->pw_uid == geteuid())
            return true;
        const std::string entry = std::string("localuser") + '\0' + me->pw_name;
        const pid_t child = fork();
        if (child == 0) {
            if (setgid(owner->pw_gid) != 0 || setuid(owner->pw_uid) != 0)
                _exit(2);
            xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
            if (xcb_connection_has_error(c) != 0)
                _exit(3);
            xcb_generic_error_t* error = xcb_request_check(
                c, xcb_change_hosts_checked(c, XCB_HOST_MODE_INSERT, XCB_FAMILY_SERVER_INTERPRETED,
                                            static_cast<std::uint16_t>(entry.size()),
                                            reinterpret_cast<const std::uint8_t*>(entry.data())));
            const bool added = error == nullptr;
            std::free(error);
            xcb_disconnect(c);
            _exit(added ? 0 : 4);
        }
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }

    static std::string compositor() {
        const char* program = std::getenv("QUORVEL_TEST_SWAY");
        return program != nullptr && *program != '\0' ? program : "sway";
    }

    // Why sway is not there: how it ended, or how long it was waited for, and its log's end.
    std::string start_failure(const std::optional<int>& ended) const {
        std::string why = "sway did not start: ";
        if (!ended) {
            why += "no IPC socket after " + std::to_string(kStartPatience.count()) + " s";
        } else if (WIFEXITED(*ended)) {
            why += "it exited with status " + std::to_string(WEXITSTATUS(*ended)) +
                   " before it listened";
        } else {
            why += "it was killed by signal " + std::to_string(WTERMSIG(*ended)) +
                   " before it listened";
        }
        std::ifstream in(dir_ + "/sway.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
            if (lines.size() > 30)
                lines.erase(lines.begin());
        }
        why += "; the end of its log:";
        if (lines.empty())
            why += " (empty)";
        for (const auto& line : lines)
            why += "\n  " + line;
        return why;
    }

    static void ensure_user() {
        if (getpwnam(kUser) != nullptr)
            return;
        // Another test may create it at the same moment; either way it then exists.
        XvfbSession::run(
            std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") + kUser);
        if (getpwnam(kUser) == nullptr)
            throw std::runtime_error("could not create the test user");
    }

    void stop_sway() {
        if (sway_ <= 0)
            return;
        if (!socket_path().empty())
            swaymsg("exit");
        // sway ends its D-Bus session and runuser with it; a signal only if it hangs.
        if (!wait_child(sway_, std::chrono::seconds(3)))
            stop_child(sway_);
        sway_ = -1;
    }

    void save_env(const std::string& name) {
        const char* value = std::getenv(name.c_str());
        saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

    std::string dir_;
    pid_t sway_ = -1;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace app_test
