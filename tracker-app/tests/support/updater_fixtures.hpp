#pragma once

// Helpers of the updater tests: temporary folders, child processes without a shell, real
// minisign keys and signatures, real tar.gz archives, captured log lines and a loopback
// file server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "captured_log.hpp"
#include "temp_dir.hpp"
#include "tracker_core/logging.hpp"

extern char** environ;

namespace updater_test {

namespace fs = std::filesystem;

#ifndef QUORVEL_MINISIGN
#define QUORVEL_MINISIGN "minisign"
#endif

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void spit(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

using test_support::TempDir;

// Runs a program with an argument vector (no shell), standard input and output on
// /dev/null; returns its exit status, or -1.
inline int run(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A throwaway minisign key pair without a password, made by the minisign tool.
struct KeyPair {
    fs::path public_file;
    fs::path secret_file;

    std::string public_text() const { return slurp(public_file); }
};

inline KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
    KeyPair keys{dir / (name + ".pub"), dir / (name + ".key")};
    const int status = run({QUORVEL_MINISIGN, "-G", "-W", "-p", keys.public_file.string(), "-s",
                            keys.secret_file.string()});
    EXPECT_EQ(status, 0) << "minisign -G failed; is the minisign package installed?";
    return keys;
}

enum class SignForm { Prehashed, Legacy };

// Signs `file` with the minisign tool and returns the .minisig text.
inline std::string sign_file(const KeyPair& keys, const fs::path& file,
                             const std::string& trusted_comment,
                             SignForm form = SignForm::Prehashed) {
    const fs::path signature = file.string() + ".minisig";
    std::vector<std::string> argv{QUORVEL_MINISIGN,
                                  "-S",
                                  "-s",
                                  keys.secret_file.string(),
                                  "-m",
                                  file.string(),
                                  "-x",
                                  signature.string(),
                                  "-t",
                                  trusted_comment};
    if (form == SignForm::Legacy)
        argv.push_back("-l");
    EXPECT_EQ(run(argv), 0) << "minisign -S failed";
    return slurp(signature);
}

// Standard base64 of a text.
inline std::string base64(const std::string& text) {
    std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                      text.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// An application folder as the release archive holds it: the marker, bin/quorvel-app
// (a small executable script) and a version file.
inline void make_app_tree(const fs::path& dir, const std::string& version) {
    fs::create_directories(dir / "bin");
    spit(dir / "quorvel-app.install", "self-updating installation\n");
    spit(dir / "bin" / "quorvel-app", "#!/bin/sh\necho " + version + "\n");
    fs::permissions(dir / "bin" / "quorvel-app",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec);
    spit(dir / "VERSION", version + "\n");
}

// Packs `dir` (one folder) into a .tar.gz with the tar tool.
inline void pack(const fs::path& dir, const fs::path& archive) {
    ASSERT_EQ(run({"tar", "-czf", archive.string(), "-C", dir.parent_path().string(),
                   dir.filename().string()}),
              0);
}

// A loopback HTTP server over a map of paths: "/sized/<name>" answers with Content-Length,
// "/chunked/<name>" with chunked transfer encoding (no size), anything else 404.
class FileServer {
  public:
    FileServer() {
        server_.Get(R"(/sized/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            const auto body = find(req.matches[1]);
            if (!body) {
                res.status = 404;
                return;
            }
            res.set_content(*body, "application/octet-stream");
        });
        server_.Get(R"(/chunked/(.+))", [this](const httplib::Request& req,
                                               httplib::Response& res) {
            const auto body = find(req.matches[1]);
            if (!body) {
                res.status = 404;
                return;
            }
            res.set_chunked_content_provider(
                "application/octet-stream", [data = *body](size_t offset, httplib::DataSink& sink) {
                    if (offset < data.size())
                        sink.write(data.data() + offset,
                                   std::min<size_t>(500, data.size() - offset));
                    else
                        sink.done();
                    return true;
                });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Bounded wait for the accept loop, so that stop() always finds it running.
        for (int i = 0; i < 500 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;
    ~FileServer() {
        server_.stop();
        thread_.join();
    }

    void put(const std::string& name, std::string body) {
        std::lock_guard lock(mutex_);
        files_[name] = std::move(body);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    std::optional<std::string> find(const std::string& name) {
        std::lock_guard lock(mutex_);
        const auto it = files_.find(name);
        if (it == files_.end())
            return std::nullopt;
        return it->second;
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
};

}  // namespace updater_test
