#pragma once
// Starts a real quorvel-devserver process for a test, on a free loopback port with a
// temporary data folder, and offers small HTTP helpers around it. Self-contained: needs
// cpp-httplib, nlohmann_json and POSIX. The binary is QUORVEL_DEVSERVER_PATH (a compile
// definition) or the environment variable QUORVEL_DEVSERVER_BIN.

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef QUORVEL_SUPABASE_DIR
#include "migrated_template.hpp"
#endif

namespace quorvel_devserver_test {

inline std::string default_devserver_binary() {
    if (const char* env = std::getenv("QUORVEL_DEVSERVER_BIN"); env != nullptr && *env != '\0') {
        return env;
    }
#ifdef QUORVEL_DEVSERVER_PATH
    return QUORVEL_DEVSERVER_PATH;
#else
    return "quorvel-devserver";
#endif
}

struct DevserverConfig {
    std::string binary = default_devserver_binary();
    std::filesystem::path data_dir;  // empty: a fresh temporary folder, removed at the end
    bool seed_demo = true;
    std::string admin_token = "test-admin-token";  // empty: started without admin routes
    std::string publishable_key = "test-publishable-key";
    std::optional<int> access_ttl_secs;
    std::vector<std::string> extra_args;
    // The project's database (libpq connection string); empty: a fresh database of the test
    // binary's migrated cluster when it was built with one, else the devserver's own store.
    std::string database_url;
};

struct SignIn {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_in = 0;
};

inline constexpr const char* kDemoEmail = "demo@quorvel.test";
inline constexpr const char* kDemoLimitedContract = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kDemoAiContract = "22222222-2222-4222-8222-222222222222";
inline constexpr const char* kDemoPlainContract = "33333333-3333-4333-8333-333333333333";
inline constexpr const char* kDemoInactiveContract = "44444444-4444-4444-8444-444444444444";

class DevserverProcess {
  public:
    explicit DevserverProcess(DevserverConfig config = {}) : config_(std::move(config)) {
        if (config_.data_dir.empty()) {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "quorvel-devserver-XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr)
                throw std::runtime_error("mkdtemp failed");
            config_.data_dir = pattern;
            owns_data_dir_ = true;
        }
#ifdef QUORVEL_SUPABASE_DIR
        if (config_.database_url.empty()) {
            auto& migrated = quorvel_supabase_test::shared_template(QUORVEL_SUPABASE_DIR);
            config_.database_url = migrated.url(migrated.fresh_database());
        }
#endif
        try {
            start();
        } catch (...) {
            remove_owned_data_dir();
            throw;
        }
    }
    DevserverProcess(const DevserverProcess&) = delete;
    DevserverProcess& operator=(const DevserverProcess&) = delete;

    ~DevserverProcess() {
        stop();
        remove_owned_data_dir();
    }

    // Starts the process (again, after stop()) and waits up to 10 s for its
    // "listening on" line. Throws std::runtime_error when it does not come.
    void start() {
        if (pid_ > 0)
            return;
        std::vector<std::string> args = {config_.binary,
                                         "--listen",
                                         "127.0.0.1:0",
                                         "--data",
                                         config_.data_dir.string(),
                                         "--publishable-key",
                                         config_.publishable_key};
        if (config_.seed_demo)
            args.insert(args.end(), {"--seed", "demo"});
        if (!config_.admin_token.empty()) {
            args.insert(args.end(), {"--admin-token", config_.admin_token});
        }
        if (config_.access_ttl_secs) {
            args.insert(args.end(), {"--access-ttl", std::to_string(*config_.access_ttl_secs)});
        }
        if (!config_.database_url.empty())
            args.insert(args.end(), {"--database", config_.database_url});
        args.insert(args.end(), config_.extra_args.begin(), config_.extra_args.end());
        spawn(args);
        const std::string line = read_first_line(std::chrono::seconds(10));
        const std::string prefix = "listening on http://";
        if (line.compare(0, prefix.size(), prefix) != 0) {
            stop();
            throw std::runtime_error("devserver " + config_.binary +
                                     " did not start; first line: \"" + line + "\"");
        }
        const std::string host_port = line.substr(prefix.size());
        port_ = std::stoi(host_port.substr(host_port.rfind(':') + 1));
        base_url_ = "http://" + host_port;
        drain_ = std::thread([fd = stdout_fd_] {
            char buf[4096];
            while (read(fd, buf, sizeof buf) > 0) {
            }
        });
    }

    // SIGTERM, then waits (up to 5 s before SIGKILL). Returns the exit status of waitpid,
    // or -1 when nothing was running.
    int stop() {
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                break;
            if (i == 499) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        if (drain_.joinable())
            drain_.join();
        close(stdout_fd_);
        stdout_fd_ = -1;
        last_status_ = status;
        return status;
    }

    // Stops and starts on the same data folder (the port changes).
    void restart() {
        stop();
        start();
    }

    int last_exit_status() const {
        return last_status_;
    }
    const std::string& base_url() const {
        return base_url_;
    }
    int port() const {
        return port_;
    }
    pid_t pid() const {
        return pid_;
    }
    const DevserverConfig& config() const {
        return config_;
    }
    const std::filesystem::path& data_dir() const {
        return config_.data_dir;
    }
    // The database it serves the REST tables from; empty when it keeps them itself.
    const std::string& database_url() const {
        return config_.database_url;
    }

    // A client for this server with 10-second time-outs.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_connection_timeout(10);
        c.set_read_timeout(10);
        c.set_write_timeout(10);
        return c;
    }

    // "apikey" and, when a token is given, "Authorization: Bearer <token>".
    httplib::Headers supabase_headers(const std::string& access_token = "") const {
        httplib::Headers h = {{"apikey", config_.publishable_key}};
        if (!access_token.empty())
            h.emplace("Authorization", "Bearer " + access_token);
        return h;
    }
    static httplib::Headers bearer(const std::string& token) {
        return {{"Authorization", "Bearer " + token}};
    }
    httplib::Headers admin_headers() const {
        return bearer(config_.admin_token);
    }

    // A one-time magic-link token hash for the email (the user is created when unknown).
    std::string magic_link(const std::string& email = kDemoEmail) const {
        const auto body = admin_post("/__admin/magic-link", {{"email", email}});
        return body.at("token_hash").get<std::string>();
    }

    // Magic link plus POST /auth/v1/verify: a new device session's token pair.
    SignIn sign_in(const std::string& email = kDemoEmail) const {
        auto c = client();
        const nlohmann::json req = {{"type", "magiclink"}, {"token_hash", magic_link(email)}};
        auto res = c.Post("/auth/v1/verify", supabase_headers(), req.dump(), "application/json");
        if (!res || res->status != 200)
            throw std::runtime_error("verify failed");
        const auto body = nlohmann::json::parse(res->body);
        return {body.at("access_token"), body.at("refresh_token"), body.at("expires_in")};
    }

    nlohmann::json admin_get(const std::string& path) const {
        auto res = client().Get(path.c_str(), admin_headers());
        if (!res || res->status != 200)
            throw std::runtime_error("admin GET failed: " + path);
        return nlohmann::json::parse(res->body);
    }
    nlohmann::json admin_post(const std::string& path, const nlohmann::json& body) const {
        auto res = client().Post(path.c_str(), admin_headers(), body.dump(), "application/json");
        if (!res || res->status / 100 != 2)
            throw std::runtime_error("admin POST failed: " + path);
        return nlohmann::json::parse(res->body);
    }
    // The raw bytes of a stored screenshot object, or nullopt when there is none.
    std::optional<std::string> object_bytes(const std::string& path) const {
        auto res = client().Get(("/__admin/objects/" + path).c_str(), admin_headers());
        if (!res || res->status != 200)
            return std::nullopt;
        return res->body;
    }
    void add_fault(const nlohmann::json& rule) const {
        admin_post("/__admin/faults", rule);
    }
    void clear_faults() const {
        auto res = client().Delete("/__admin/faults", admin_headers());
        if (!res || res->status != 200)
            throw std::runtime_error("clearing faults failed");
    }
    void expire_access_tokens() const {
        admin_post("/__admin/expire-access-tokens", {});
    }
    // Requests counted for an endpoint such as "POST /rest/v1/time_blocks".
    std::int64_t request_count(const std::string& endpoint) const {
        const auto stats = admin_get("/__admin/stats");
        return stats.at("requests").value(endpoint, std::int64_t{0});
    }

  private:
    void remove_owned_data_dir() {
        if (!owns_data_dir_)
            return;
        std::error_code ignored;
        std::filesystem::remove_all(config_.data_dir, ignored);
    }

    void spawn(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            dup2(fds[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        pid_ = pid;
        stdout_fd_ = fds[0];
    }

    std::string read_first_line(std::chrono::milliseconds timeout) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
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

    DevserverConfig config_;
    bool owns_data_dir_ = false;
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int port_ = 0;
    int last_status_ = -1;
    std::string base_url_;
    std::thread drain_;
};

}  // namespace quorvel_devserver_test
