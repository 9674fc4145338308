/*
 * Tests what start_updater connects: the three commands, the background check, the events sent to
 * the views, the refusal to install, and the clean-up at the next start. Tests write a manifest
 * into the devserver's data folder, start the service over a state they may first have altered,
 * and call the commands. The restart callback here just records the program path, so no process is
 * launched. The schedule and locate are set on options_ before start(), which passes them on.
 */
#include "updater/wiring/updater_wiring.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "devserver_process.hpp"
#include "fake_app_handle.hpp"
#include "local/page_json.hpp"
#include "shell/command_registry.hpp"
#include "updater_fixtures.hpp"

namespace fs = std::filesystem;
namespace updater = app_lib::updater;
using app_lib::page_json;
using app_lib::shell::CommandRegistry;
using app_lib::shell::Dispatch;
using nlohmann::json;

namespace {

constexpr const char* kNotes = "Faster uploads.";

// The updater as start-up wires it, against a devserver that publishes the release manifest
// (and archives) from its data folder, with a real minisign key.
class UpdaterWiring : public ::testing::Test {
  protected:
    UpdaterWiring() : server_(devserver_config()) {}

    static quorvel_devserver_test::DevserverConfig devserver_config() {
        quorvel_devserver_test::DevserverConfig config;
        config.seed_demo = false;
        return config;
    }

    void SetUp() override {
        keys_ = updater_test::make_key_pair(dir_.path(), "release");
        fs::create_directories(releases_dir());
        options_.public_key_base64 = updater_test::base64(keys_.public_text());
        options_.pending = &pending_;
        // An hour's delay keeps the background check out of the way; the test that wants it sets
        // first to zero.
        options_.schedule = {std::chrono::hours(1), std::chrono::hours(6)};
    }

    fs::path releases_dir() const { return server_.data_dir() / "public" / "desktop-releases"; }
    std::string release_url(const std::string& name) const {
        return server_.base_url() + "/storage/v1/object/public/desktop-releases/" + name;
    }

    // The manifest; a check reads only its version and notes, an installation the archive.
    void publish(const std::string& version, std::string archive_url = "",
                 const std::string& signature = "c2ln") {
        // With the defaults the manifest names an archive that was not put there, which is enough
        // for tests that stop before the download.
        if (archive_url.empty())
            archive_url = release_url("unpublished.tar.gz");
        const json manifest = {
            {"version", version},
            {"notes", kNotes},
            {"pub_date", "2026-12-20T21:00:00Z"},
            {"platforms",
             {{updater::platform_key(), {{"url", archive_url}, {"signature", signature}}}}}};
        updater_test::spit(releases_dir() / "latest.json", manifest.dump());
    }

    app_lib::SharedState state() const {
        // Each call builds a new state, so one that a test has poisoned or occupied does not reach
        // the next case.
        app_lib::AppState fields;
        fields.supabase = {server_.base_url(), "test-publishable-key"};
        return std::make_shared<app_lib::Guarded<app_lib::AppState>>(std::move(fields));
    }

    std::shared_ptr<app_lib::UpdaterService> start(const app_lib::SharedState& shared) {
        return app_lib::start_updater(
            commands_, app_, shared,
            [this](std::string program) {
                // Guards restarted_, which restarted() copies under the same lock.
                std::lock_guard lock(mutex_);
                restarted_.push_back(std::move(program));
            },
            options_);
    }

    // An AvailableUpdate with its keys in the order the views receive them.
    nlohmann::ordered_json offered(const std::string& version) const {
        return {{"version", version},
                {"current_version", std::string(app_lib::shell::app_version())},
                {"notes", kNotes}};
    }

    std::vector<std::string> restarted() {
        std::lock_guard lock(mutex_);
        return restarted_;
    }

    updater_test::TempDir dir_;
    quorvel_devserver_test::DevserverProcess server_;
    updater_test::KeyPair keys_;
    updater::PendingUpdate pending_;
    app_lib::UpdaterOptions options_;
    CommandRegistry commands_;
    app_lib::testing::FakeAppHandle app_;
    std::mutex mutex_;
    std::vector<std::string> restarted_;
};

TEST_F(UpdaterWiring, ChecksFindTheNewerVersionAnnounceItAndRememberIt) {
    publish("9.0.0");
    // Makes the background check due at once; it has to be set before start() receives the
    // options.
    options_.schedule.first = std::chrono::milliseconds(0);
    const auto service = start(state());
    for (const char* name : {"pending_update", "check_for_update", "install_update"}) {
        ASSERT_NE(commands_.find(name), nullptr) << name;
        EXPECT_EQ(commands_.find(name)->dispatch, Dispatch::Async) << name;
    }

    // The background check runs first and announces the offer.
    ASSERT_TRUE(app_.wait_for_event("update-available"));
    // Compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(app_.events_named("update-available").at(0).text,
              R"({"version":"9.0.0","current_version":")" +
                  std::string(app_lib::shell::app_version()) + R"(","notes":"Faster uploads."})");
    EXPECT_EQ(page_json(*commands_.call("pending_update", json::object())),
              page_json(offered("9.0.0")));

    const auto checked = commands_.call("check_for_update", json::object());
    ASSERT_TRUE(checked.ok()) << checked.error();
    EXPECT_EQ(*checked, offered("9.0.0"));
    ASSERT_EQ(app_.events_named("update-available").size(), 2u);
    EXPECT_EQ(app_.events_named("update-available").at(1).text, page_json(offered("9.0.0")));

    // Withdrawn: no update, and none remembered.
    publish(std::string(app_lib::shell::app_version()));
    EXPECT_EQ(*commands_.call("check_for_update", json::object()), json(nullptr));
    EXPECT_EQ(*commands_.call("pending_update", json::object()), json(nullptr));
    // A check that finds no update sends no event, so the count stays at the two from before.
    EXPECT_EQ(app_.events_named("update-available").size(), 2u);

    // Once stopped for shut-down, checks still answer but nothing reaches the views.
    service->stop();
    // A version not offered before shows that the answer comes from reading the manifest again and
    // not from a remembered offer.
    publish("9.0.1");
    EXPECT_EQ(*commands_.call("check_for_update", json::object()), offered("9.0.1"));
    EXPECT_EQ(app_.events_named("update-available").size(), 2u);
}

TEST_F(UpdaterWiring, InstallIsRefusedWhileAQuorvelRunsOrTheStateIsPoisoned) {
    publish("9.0.0");
    struct Case {
        const char* name;
        std::function<void(const app_lib::SharedState&)> arrange;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"tracking",
         [](const app_lib::SharedState& shared) {
             // The lock is a temporary that ends with this statement, so the run below is started
             // without holding the state.
             auto slot = (*shared->lock())->tracking;
             (void)slot->start([](std::function<void()> on_release) {
                 return std::make_shared<app_lib::TrackingRun>(
                     std::make_shared<tracker_core::SystemClock>(),
                     [](app_lib::TrackingRun::Control& control) {
                         std::mutex mutex;
                         std::condition_variable_any stopped;
                         std::unique_lock hold(mutex);
                         // The predicate is constantly false, so the wait ends only when a stop is
                         // requested through the token. Until then the run stays active and
                         // occupies the slot. Waiting on a token needs condition_variable_any.
                         stopped.wait(hold, control.token(), [] { return false; });
                     },
                     std::move(on_release));
             });
         },
         "A quorvel is running. End it first \u2014 installing an update restarts the app."},
        {"poisoned state",
         [](const app_lib::SharedState& shared) {
             try {
                 auto fields = shared->lock();
                 // Thrown while fields still holds the lock, so the guard is released during
                 // unwinding and the state becomes poisoned. The catch is empty because that
                 // effect is all the case needs.
                 throw std::runtime_error("a task failed while holding the state");
             } catch (const std::runtime_error&) {
             }
         },
         "poisoned lock: another task failed inside"},
    };
    for (const auto& c : cases) {
        const auto shared = state();
        c.arrange(shared);
        // start() registers its commands in commands_, so each case gets an empty registry and its
        // calls reach its own service.
        commands_ = CommandRegistry{};
        const auto service = start(shared);
        // The offer is put in directly, without a check. That keeps the request count at zero and
        // gives the refusal something it must leave in place.
        pending_.set(updater::AvailableUpdate{"9.0.0", "0.1.0", std::nullopt});
        const auto done = commands_.call("install_update", json::object());
        ASSERT_FALSE(done.ok()) << c.name;
        EXPECT_EQ(done.error(), c.sentence) << c.name;
        // Zero requests over both cases shows that the refusal comes before the manifest is even
        // read.
        EXPECT_EQ(server_.request_count("GET /storage/v1/object/public/*"), 0) << c.name;
        EXPECT_TRUE(app_.events_named("update-progress").empty()) << c.name;
        EXPECT_TRUE(restarted().empty()) << c.name;
        EXPECT_TRUE(pending_.get().has_value()) << c.name;
    }
}

TEST_F(UpdaterWiring, InstallSwapsInTheSignedReleaseRestartsAndTheNextStartCleansUp) {
    const fs::path installed = dir_ / "apps" / "quorvel-app";
    updater_test::make_app_tree(installed, "0.1.0");
    const fs::path program = installed / "bin" / "quorvel-app";
    // The installation is located from this tree's program, captured by value; set before start(),
    // which receives the options.
    options_.locate = [program] { return updater::locate_installation(program); };

    // One name serves for both the packed folder and, with ".tar.gz" added, the archive.
    const std::string base = "quorvel-app-9.0.0-" + updater::platform_key();
    const fs::path tree = dir_ / "release" / base;
    updater_test::make_app_tree(tree, "9.0.0");
    const fs::path archive = releases_dir() / (base + ".tar.gz");
    updater_test::pack(tree, archive);
    // Signed after packing, since the signature must match the finished archive. The manifest
    // carries it in base64.
    const std::string signature =
        updater_test::sign_file(keys_, archive, "quorvel-app 9.0.0 " + updater::platform_key());
    publish("9.0.0", release_url(base + ".tar.gz"), updater_test::base64(signature));

    {
        // The service lives in its own block, so this handle is gone before the second start, as
        // it would be after a real restart.
        const auto service = start(state());
        const auto done = commands_.call("install_update", json::object());
        ASSERT_TRUE(done.ok()) << done.error();
        EXPECT_EQ(*done, json(nullptr));
    }
    EXPECT_EQ(restarted(), std::vector<std::string>{program.string()});
    EXPECT_EQ(updater_test::slurp(installed / "VERSION"), "9.0.0\n");
    const auto progress = app_.events_named("update-progress");
    ASSERT_FALSE(progress.empty());
    // Earlier values depend on how the download is split into chunks, so just the last one is
    // fixed.
    EXPECT_EQ(progress.back().payload, json(100));
    EXPECT_EQ(pending_.get(), std::nullopt);
    // Appended to the string because the / operator would give a path inside the folder; the old
    // version lies beside it as quorvel-app.old.
    const fs::path old = installed.string() + ".old";
    EXPECT_EQ(updater_test::slurp(old / "VERSION"), "0.1.0\n");

    // The new version's start removes the previous one.
    commands_ = CommandRegistry{};
    // locate still points at the same program path, which now belongs to 9.0.0.
    const auto next = start(state());
    // Checked straight after start() returns, without waiting, so the removal has to be finished
    // within that call.
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(updater_test::slurp(installed / "VERSION"), "9.0.0\n");
}

}  // namespace
