/*
 * Forks and execs the portal binary with its standard output on a pipe and its standard error in a
 * temporary file, then reads the port from the first line on the pipe. The constructor returns
 * only once that line has come, so port() and client() are usable straight away. From then on a
 * background thread empties the pipe, so that the portal can't block on a full one. stop() ends
 * the process and joins that thread; the destructor calls it before removing the log file.
 */
#pragma once
// Starts a real quorvel-portal process for a test with the environment it is given, waits for
// its "listening on" line and keeps its standard error (the request log) for inspection.

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace portal_test {

class PortalProcess {
  public:
    explicit PortalProcess(std::map<std::string, std::string> env) : env_(std::move(env)) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorvel-portal-log-XXXXXX").string();
        // Replaces the X characters and creates the file, so each instance has its own log. Only
        // the path is kept; the child and log() open it themselves.
        const int fd = mkstemp(pattern.data());
        if (fd < 0)
            throw std::runtime_error("mkstemp failed");
        close(fd);
        log_path_ = pattern;
        start();
    }
    ~PortalProcess() {
        stop();
        std::error_code ignored;
        std::filesystem::remove(log_path_, ignored);
    }
    PortalProcess(const PortalProcess&) = delete;
    PortalProcess& operator=(const PortalProcess&) = delete;

    // SIGTERM, then waits up to 15 s (then SIGKILL). The waitpid status, -1 if not running.
    int stop() {
        // pid_ is reset below, so a second call ends here, such as the destructor's after a test
        // has stopped the portal itself.
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 1500; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                break;
            if (i == 1499) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        // The end of the process closes the pipe's write end, which ends the thread's read loop.
        // Joining before the close keeps the thread from reading a descriptor that is already
        // closed or reused.
        if (drain_.joinable())
            drain_.join();
        close(stdout_fd_);
        return status;
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    httplib::Client client(int timeout_secs = 20) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_connection_timeout(timeout_secs);
        c.set_read_timeout(timeout_secs);
        c.set_write_timeout(timeout_secs);
        return c;
    }

    // Everything the process wrote to standard error so far.
    std::string log() const {
        std::ifstream in(log_path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Waits up to 10 s for the log to match `pattern` (each line is written just after its
    // answer is sent, so a test may read the log a moment before it), and answers the log.
    std::string log_matching(const std::regex& pattern) const {
        std::string text = log();
        for (int i = 0; i < 200 && !std::regex_search(text, pattern); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            text = log();
        }
        // After the 10 s (200 waits of 50 ms) the text is returned even without a match, so the
        // caller still has to check it.
        return text;
    }

  private:
    void start() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<std::string> env_text;
        for (const auto& [k, v] : env_)
            env_text.push_back(k + "=" + v);
        env_text.push_back("PATH=/usr/bin:/bin");
        std::vector<char*> envp;
        // The pointers lead into env_text, so they are taken after its last push_back, as growth
        // could move the strings. The child gets these entries and inherits nothing else from the
        // test's environment.
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string binary = QUORVEL_PORTAL_PATH;
        char* argv[] = {binary.data(), nullptr};
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        if (pid == 0) {
            // Linux sends this signal when the forking thread ends, so create the object on a
            // thread that outlives it. A parent that died before this call would cause no signal;
            // the getppid check catches that.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            dup2(fds[1], STDOUT_FILENO);
            const int err = open(log_path_.c_str(), O_WRONLY | O_TRUNC);
            if (err >= 0)
                dup2(err, STDERR_FILENO);
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        // While the parent held a write end itself, its reads would not see the end of the output.
        close(fds[1]);
        pid_ = pid;
        stdout_fd_ = fds[0];
        const std::string line = first_line();
        const std::string prefix = "listening on http://";
        if (line.compare(0, prefix.size(), prefix) != 0) {
            stop();
            throw std::runtime_error("quorvel-portal did not start: \"" + line + "\" " + log());
        }
        port_ = std::stoi(line.substr(line.rfind(':') + 1));
        drain_ = std::thread([fd = stdout_fd_] {
            char buf[256];
            while (read(fd, buf, sizeof buf) > 0) {
            }
        });
    }

    std::string first_line() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{stdout_fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char c = 0;
            if (read(stdout_fd_, &c, 1) != 1)
                break;
            if (c == '\n')
                return line;
            line.push_back(c);
        }
        return line;
    }

    std::map<std::string, std::string> env_;
    std::filesystem::path log_path_;
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int port_ = 0;
    std::thread drain_;
};

}  // namespace portal_test
