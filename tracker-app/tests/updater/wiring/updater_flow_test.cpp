/*
 * Drives the updater through its commands against a devserver that serves latest.json and the
 * archives from its data folder. A test publishes by writing into that folder, calls start() and
 * then the commands, and compares the answers, the remembered offer, the log and the installation
 * folder with what it expects. The installed programs are shell scripts that write their version
 * to a file, so a restart can be followed to the version that actually ran. Options must be
 * complete before start(), which hands them to the service.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devserver_process.hpp"
#include "fake_app_handle.hpp"
#include "shell/command_registry.hpp"
#include "updater/wiring/updater_wiring.hpp"
#include "updater_fixtures.hpp"

namespace fs = std::filesystem;
namespace updater = app_lib::updater;
using app_lib::shell::CommandRegistry;
using nlohmann::json;

namespace {

constexpr const char* kNotes = "Faster uploads.";
constexpr const char* kReportVariable = "QUORVEL_TEST_REPORT_VERSION_TO";
constexpr const char* kWithdrawn =
    "No update is available any more \u2014 this is the latest version.";
constexpr const char* kUnreachable =
    "Couldn't reach the update service. Check your connection and try again.";
constexpr const char* kInstallFailed = "The update couldn't be installed. Please try again.";

// An application folder whose bin/quorvel-app writes `version` into the file named by
// kReportVariable, so that a started program tells which version it is.
void write_reporting_tree(const fs::path& dir, const std::string& version) {
    fs::create_directories(dir / "bin");
    updater_test::spit(dir / "quorvel-app.install", "self-updating installation\n");
    // The version is pasted between single quotes and must not contain one itself. The variable's
    // name is written into the script, and the shell looks up its value when the program runs, so
    // each start can choose its own report file.
    updater_test::spit(dir / "bin" / "quorvel-app", "#!/bin/sh\nprintf '%s\\n' '" + version +
                                                        "' > \"$" + kReportVariable + "\"\n");
    // Without the execute bits posix_spawn could not run the script, and start_reporting would
    // return -1.
    fs::permissions(dir / "bin" / "quorvel-app",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec);
    updater_test::spit(dir / "VERSION", version + "\n");
}

// Starts `program` as a child (not in place of this process) with kReportVariable set to
// `report`, and waits for it; its exit status, or -1.
int start_reporting(const fs::path& program, const fs::path& report) {
    // The child gets a copy of this process's environment plus one entry, which leaves the test
    // process's own environment unchanged.
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry)
        env.emplace_back(*entry);
    env.push_back(std::string(kReportVariable) + "=" + report.string());
    // Pointers are taken only after the last push_back into env: growing that vector could move
    // the strings and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    // posix_spawn finds the end of both the environment and the argument list by a null pointer.
    envp.push_back(nullptr);
    std::string path = program.string();
    std::vector<char*> argv{path.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    int status = 0;
    // A child ended by a signal has no exit status, so it also counts as -1.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string blake2b_hex(const std::string& bytes) {
    std::array<unsigned char, crypto_generichash_BYTES> digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr,
                       0);
    // sodium_bin2hex writes two digits for each byte and a terminating zero. The 32-byte digest
    // therefore needs 65 characters, and pop_back drops the zero to leave 64.
    std::string hex(digest.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    hex.pop_back();
    return hex;
}

// Every entry under `root`: its type, its permissions and, for a file, the hash of its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // symlink_status does not follow links, so a link is recorded as a link and its target's
        // bytes are not hashed.
        const auto status = entry.symlink_status();
        std::string described = std::to_string(static_cast<int>(status.type())) + " " +
                                std::to_string(static_cast<unsigned>(status.permissions()));
        if (fs::is_regular_file(status))
            described += " " + blake2b_hex(updater_test::slurp(entry.path()));
        // Relative paths in a sorted map make two snapshots comparable whatever order the
        // directory is walked in. Times are left out, so a file rewritten with the same bytes and
        // permissions counts as unchanged.
        entries[fs::relative(entry.path(), root).string()] = described;
    }
    return entries;
}

bool logged_starting_with(const app_test::CapturedLog& log, const std::string& prefix) {
    const auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
}

// The updater as start-up wires it, over a temporary self-updating installation, against a
// devserver that publishes the manifest and the signed archives from its data folder.
class UpdaterFlow : public ::testing::Test {
  protected:
    UpdaterFlow() : server_(devserver_config()) {}

    static quorvel_devserver_test::DevserverConfig devserver_config() {
        quorvel_devserver_test::DevserverConfig config;
        config.seed_demo = false;
        return config;
    }

    void SetUp() override {
        // libsodium has to be initialised before the hashing and signing. sodium_init returns 1
        // when that has already happened, so any result from 0 up is accepted.
        ASSERT_GE(sodium_init(), 0);
        keys_ = updater_test::make_key_pair(dir_.path(), "release");
        fs::create_directories(releases_dir());
        write_reporting_tree(installed(), running_version());
        options_.public_key_base64 = updater_test::base64(keys_.public_text());
        options_.pending = &pending_;
        // With the first background check an hour away, the requests and events a test counts come
        // from the commands it calls itself.
        options_.schedule = {std::chrono::hours(1), std::chrono::hours(6)};
        // The path is captured by value and points into the temporary tree, so the installation is
        // worked out from there and not from the running test binary.
        options_.locate = [program = installed() / "bin" / "quorvel-app"] {
            return updater::locate_installation(program);
        };
    }

    static std::string running_version() { return std::string(app_lib::shell::app_version()); }
    // The parent of the installation. Snapshots start here, so that a work folder or backup left
    // beside the installation shows up as a difference too.
    fs::path apps() const { return dir_ / "apps"; }
    fs::path installed() const { return apps() / "quorvel-app"; }
    fs::path releases_dir() const { return server_.data_dir() / "public" / "desktop-releases"; }
    fs::path report() const { return dir_ / "reported-version"; }
    static std::string archive_name(const std::string& version) {
        return "quorvel-app-" + version + "-" + updater::platform_key() + ".tar.gz";
    }
    std::string release_url(const std::string& name) const {
        return server_.base_url() + "/storage/v1/object/public/desktop-releases/" + name;
    }

    // Packs, under the release name of `version`, a folder whose program reports `reports`.
    fs::path pack_release(const std::string& version, const std::string& reports,
                          const std::string& source) {
        const std::string name = archive_name(version);
        // Cuts the 7 characters of ".tar.gz", so the packed folder is named like its archive.
        // source keeps trees of the same version apart, while the archive path depends on version
        // alone: packing 9.0.0 twice replaces the first archive.
        const fs::path tree = dir_ / source / name.substr(0, name.size() - 7);
        write_reporting_tree(tree, reports);
        const fs::path archive = releases_dir() / name;
        updater_test::pack(tree, archive);
        return archive;
    }

    static std::string sign(const updater_test::KeyPair& keys, const fs::path& archive,
                            const std::string& version) {
        // The text passed along names the application, version and platform, for 9.0.0
        // "quorvel-app 9.0.0 " followed by the platform key.
        return updater_test::sign_file(keys, archive,
                                       "quorvel-app " + version + " " + updater::platform_key());
    }

    void publish(const std::string& version, const std::string& signature) {
        // Writes whatever it is given, without looking at the archive or the signature, which lets
        // a test offer a release that must be refused. There is one latest.json, so the last call
        // decides what is on offer.
        const json manifest = {{"version", version},
                               {"notes", kNotes},
                               {"pub_date", "2026-12-20T21:00:00Z"},
                               {"platforms",
                                {{updater::platform_key(),
                                  {{"url", release_url(archive_name(version))},
                                   {"signature", updater_test::base64(signature)}}}}}};
        updater_test::spit(releases_dir() / "latest.json", manifest.dump());
    }

    // A correctly signed release of `version` on offer.
    void publish_release(const std::string& version) {
        // The archive has to be packed before it is signed, because the signature covers its final
        // bytes.
        const fs::path archive = pack_release(version, version, "release-" + version);
        publish(version, sign(keys_, archive, version));
    }

    app_lib::SharedState state() const {
        app_lib::AppState fields;
        fields.supabase = {server_.base_url(), "test-publishable-key"};
        return std::make_shared<app_lib::Guarded<app_lib::AppState>>(std::move(fields));
    }

    // The restart starts the installed program as a child that reports its version.
    std::shared_ptr<app_lib::UpdaterService> start() {
        return app_lib::start_updater(
            commands_, app_, state(),
            [this](std::string program) {
                // The child is run to its end before the lock is taken, so the report file is
                // complete by the time the restart is recorded, and a slow child does not keep
                // restarted() waiting.
                const int status = start_reporting(program, report());
                std::lock_guard lock(mutex_);
                restarted_.push_back(std::move(program));
                restart_status_ = status;
            },
            options_);
    }

    // The offer as the commands answer it; pending_of gives the same offer in the form pending_
    // holds.
    nlohmann::ordered_json offered(const std::string& version) const {
        return {{"version", version}, {"current_version", running_version()}, {"notes", kNotes}};
    }
    updater::AvailableUpdate pending_of(const std::string& version) const {
        return {version, running_version(), kNotes};
    }

    std::int64_t public_requests() const {
        // The pattern covers the manifest as well as the archives, since both lie under this path.
        return server_.request_count("GET /storage/v1/object/public/*");
    }

    std::vector<std::string> restarted() {
        // Hands out a copy made under the lock, so the caller can compare it while the callback
        // may still append.
        std::lock_guard lock(mutex_);
        return restarted_;
    }

    // Declared first and so destroyed last: the folder outlives the other members, which keep
    // paths into it.
    updater_test::TempDir dir_;
    quorvel_devserver_test::DevserverProcess server_;
    updater_test::KeyPair keys_;
    updater::PendingUpdate pending_;
    app_lib::UpdaterOptions options_;
    CommandRegistry commands_;
    app_lib::testing::FakeAppHandle app_;
    // Held by the restart callback while it writes restarted_ and restart_status_.
    std::mutex mutex_;
    std::vector<std::string> restarted_;
    int restart_status_ = -1;
};

TEST_F(UpdaterFlow, AnUpdateWithdrawnAfterTheCheckIsNeitherInstalledNorRemembered) {
    // One service runs through both cases, so the second one also shows that a fresh offer is
    // accepted after an earlier one was dropped.
    const auto service = start();
    struct Case {
        const char* name;
        std::function<void()> withdraw;
    };
    const std::vector<Case> cases = {
        {"manifest deleted", [&] { fs::remove(releases_dir() / "latest.json"); }},
        {"manifest back at the running version", [&] { publish_release(running_version()); }},
    };
    for (const auto& c : cases) {
        publish_release("9.0.0");
        const auto checked = commands_.call("check_for_update", json::object());
        ASSERT_TRUE(checked.ok()) << c.name << ": " << checked.error();
        ASSERT_EQ(*checked, offered("9.0.0")) << c.name;
        ASSERT_EQ(*commands_.call("pending_update", json::object()), offered("9.0.0")) << c.name;
        const auto before = snapshot(apps());
        c.withdraw();

        // Taken after the check, whose own manifest request would otherwise be counted as part of
        // the installation.
        const auto requests = public_requests();
        const auto done = commands_.call("install_update", json::object());
        ASSERT_FALSE(done.ok()) << c.name;
        EXPECT_EQ(done.error(), kWithdrawn) << c.name;
        // The command answers null for no offer, and pending_ is looked at directly as well, so
        // the answer and the stored value must agree.
        EXPECT_EQ(*commands_.call("pending_update", json::object()), json(nullptr)) << c.name;
        EXPECT_EQ(pending_.get(), std::nullopt) << c.name;
        // Only the manifest was read again; the archive was never fetched.
        EXPECT_EQ(public_requests() - requests, 1) << c.name;
        EXPECT_EQ(snapshot(apps()), before) << c.name;
        EXPECT_TRUE(app_.events_named("update-progress").empty()) << c.name;
        EXPECT_TRUE(restarted().empty()) << c.name;
    }
}

TEST_F(UpdaterFlow, OfflineTheCheckAndTheInstallSayTheServiceIsUnreachableAndKeepTheOffer) {
    publish_release("9.0.0");
    const auto service = start();
    ASSERT_EQ(*commands_.call("check_for_update", json::object()), offered("9.0.0"));
    // The successful check has already announced the offer. This count is the baseline that shows
    // the failed check announces nothing more.
    const auto announced = app_.events_named("update-available").size();
    const auto before = snapshot(apps());
    // The server goes down after a good check, so that there is an offer to keep.
    server_.stop();

    app_test::CapturedLog log("app_lib::updater", ": ");
    const auto checked = commands_.call("check_for_update", json::object());
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), kUnreachable);
    EXPECT_TRUE(logged_starting_with(log, "warning: update check failed: "));
    // An unreachable service says nothing about whether the release still exists, so the offer
    // stays, unlike when the manifest is gone or names the running version.
    EXPECT_EQ(pending_.get(), pending_of("9.0.0"));
    EXPECT_EQ(*commands_.call("pending_update", json::object()), offered("9.0.0"));
    EXPECT_EQ(app_.events_named("update-available").size(), announced);

    const auto installed_now = commands_.call("install_update", json::object());
    ASSERT_FALSE(installed_now.ok());
    EXPECT_EQ(installed_now.error(), kUnreachable);
    // The prefix differs from that of the failed check above, so this line must come from the
    // installation's own look at the manifest.
    EXPECT_TRUE(logged_starting_with(log, "warning: re-check before install failed: "));
    EXPECT_EQ(pending_.get(), pending_of("9.0.0"));
    EXPECT_EQ(snapshot(apps()), before);
    EXPECT_TRUE(restarted().empty());
}

TEST_F(UpdaterFlow, AnArchiveWithABadSignatureIsRefusedAndTheInstallationStaysAsItWas) {
    const fs::path other_dir = dir_ / "other-keys";
    fs::create_directories(other_dir);
    // The updater is given the public half of keys_, so a signature by this pair is well formed
    // but cannot match. The separate folder keeps the two key pairs' files apart.
    const auto stranger = updater_test::make_key_pair(other_dir, "stranger");
    struct Case {
        const char* name;
        std::function<std::string()> arrange;  // packs the archive, returns its .minisig text
    };
    const std::vector<Case> cases = {
        {"archive replaced after signing",
         [&] {
             // The order matters: the 9.0.0 archive is signed first, then the next call overwrites
             // the same file with a tree that reports 6.6.6. The returned signature belongs to
             // bytes that are no longer served.
             const auto signature = sign(keys_, pack_release("9.0.0", "9.0.0", "signed"), "9.0.0");
             pack_release("9.0.0", "6.6.6", "substituted");
             return signature;
         }},
        {"signed by another key",
         [&] { return sign(stranger, pack_release("9.0.0", "9.0.0", "stranger"), "9.0.0"); }},
    };
    const auto service = start();
    for (const auto& c : cases) {
        // arrange() runs as an argument, so the archive is in place before the manifest that
        // offers it is written.
        publish("9.0.0", c.arrange());
        // The bad release is still offered, because a check does not look at the signature; the
        // refusal belongs to the installation.
        ASSERT_EQ(*commands_.call("check_for_update", json::object()), offered("9.0.0")) << c.name;
        const auto before = snapshot(apps());
        // Makes sure the snapshot really saw the program; two empty snapshots would also compare
        // equal.
        ASSERT_TRUE(before.contains("quorvel-app/bin/quorvel-app")) << c.name;

        app_test::CapturedLog log("app_lib::updater", ": ");
        const auto done = commands_.call("install_update", json::object());
        ASSERT_FALSE(done.ok()) << c.name;
        EXPECT_EQ(done.error(), kInstallFailed) << c.name;
        EXPECT_TRUE(logged_starting_with(log, "warning: update install failed: ")) << c.name;
        EXPECT_EQ(snapshot(apps()), before) << c.name;
        // A refused archive does not withdraw the offer, so it is still remembered after the
        // failure.
        EXPECT_EQ(pending_.get(), pending_of("9.0.0")) << c.name;
        EXPECT_TRUE(restarted().empty()) << c.name;
    }
}

TEST_F(UpdaterFlow, AFullInstallReplacesTheFolderAndTheRestartedProgramIsTheNewVersion) {
    const fs::path program = installed() / "bin" / "quorvel-app";
    // The reporting program works, and the installed one is the running version.
    ASSERT_EQ(start_reporting(program, report()), 0);
    ASSERT_EQ(updater_test::slurp(report()), running_version() + "\n");
    // With this report removed, the one read after the installation must have been written by the
    // restarted program.
    fs::remove(report());

    publish_release("9.0.0");
    const auto service = start();
    // No check was made before this call and pending_ is empty, so the installation has to find
    // the release in the manifest itself.
    const auto done = commands_.call("install_update", json::object());
    ASSERT_TRUE(done.ok()) << done.error();

    // The restart is asked for at the same path as before: the new tree has taken the old folder's
    // place.
    EXPECT_EQ(restarted(), std::vector<std::string>{program.string()});
    EXPECT_EQ(restart_status_, 0);
    EXPECT_EQ(updater_test::slurp(report()), "9.0.0\n");
    EXPECT_EQ(updater_test::slurp(installed() / "VERSION"), "9.0.0\n");
    // The marker file comes with the release too, as write_reporting_tree puts it in every tree;
    // the new folder must still have it.
    EXPECT_TRUE(fs::exists(installed() / "quorvel-app.install"));
    EXPECT_EQ(pending_.get(), std::nullopt);
    // Beside it only the previous version waits; no work folder is left.
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(apps()))
        beside.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"quorvel-app", "quorvel-app.old"}));
    EXPECT_EQ(updater_test::slurp(apps() / "quorvel-app.old" / "VERSION"),
              running_version() + "\n");
}

}  // namespace
