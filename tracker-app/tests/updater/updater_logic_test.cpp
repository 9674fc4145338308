/*
 * Drives the updater's check, install and background-check functions with in-memory fakes in place
 * of the network, the signature check and the installation. The fixture wires those fakes, the
 * event sinks, the tracking query and the restart hook into one context. A test changes a fake or
 * the pending offer, calls an updater function, then compares the returned value, the offer, the
 * recorded events and the captured log lines. The context's callbacks read fixture members when
 * they are called, so a change made between two calls takes effect on the second.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "updater/updater.hpp"
#include "updater_fixtures.hpp"

namespace fs = std::filesystem;
namespace updater = app_lib::updater;
using tracker_core::err;
using updater::AvailableUpdate;
using updater::Percent;
using updater::UpdateError;

namespace {

// Both archives carry the same signature text but different URLs, so a test can tell from the URL
// which platform's entry was picked.
std::string manifest_json(const std::string& version, const char* notes = "Faster uploads.") {
    nlohmann::json m = {
        {"version", version},
        {"pub_date", "2026-12-20T21:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", "https://dl.test/a.tar.gz"}, {"signature", "c2ln"}}},
          {"linux-aarch64", {{"url", "https://dl.test/b.tar.gz"}, {"signature", "c2ln"}}}}}};
    // Null notes become a JSON null and the key stays present. The test on the pointer has to come
    // first, because building a JSON string from a null char pointer is undefined.
    m["notes"] = notes ? nlohmann::json(notes) : nlohmann::json(nullptr);
    return m.dump();
}

// Reads `text` afresh on each fetch, so a test can swap the manifest, or reset it to make the
// service fail, between two calls.
struct FakeManifest : updater::ManifestFetcher {
    std::optional<std::string> text;  // none: the fetch fails
    // Atomic because the background checks raise it on their own thread while the test reads it on
    // another. Failed fetches count too.
    std::atomic<int> fetches{0};
    updater::UpdateResult<std::optional<std::string>> fetch() override {
        ++fetches;
        if (!text)
            return err(UpdateError{"fetching https://backend.test/latest.json failed: timed out"});
        // The result type also allows success with an empty optional; this fake does not produce
        // that answer.
        return std::optional<std::string>(*text);
    }
};

// Plays its chunks before it decides to fail, so a failed download has already reported data, as a
// connection cut halfway would.
struct FakeDownloader : updater::ArchiveDownloader {
    // Each pair is the length of one chunk, not a running sum, and the total size, which is none
    // when the size is unknown.
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
    bool fail = false;
    std::vector<std::string> urls;
    updater::UpdateStatus download(const std::string& url, const fs::path& target,
                                   const updater::ChunkObserver& on_chunk) override {
        // Recorded before anything can fail, so an empty list proves that no download was started
        // at all.
        urls.push_back(url);
        for (const auto& [length, total] : chunks)
            on_chunk(length, total);
        if (fail)
            return err(UpdateError{url + ": the download failed: connection reset"});
        // FakeVerifier looks for exactly this text. The file is written on success only, so a
        // failed download leaves nothing at the target.
        updater_test::spit(target, "archive");
        return tracker_core::ok_unit;
    }
};

// Reads the archive back, so success also shows that the path being verified is the one the
// download wrote to.
struct FakeVerifier : updater::ArchiveVerifier {
    bool fail = false;
    int calls = 0;
    std::vector<std::string> versions;
    std::vector<std::string> platforms;
    updater::UpdateStatus verify(const fs::path& archive, const std::string&,
                                 const std::string& version, const std::string& platform) override {
        ++calls;
        versions.push_back(version);
        platforms.push_back(platform);
        if (fail || updater_test::slurp(archive) != "archive")
            return err(UpdateError{"the signature does not match the file"});
        return tracker_core::ok_unit;
    }
};

// `begin` really creates a work folder and `discard` really removes it, so a test can look on disk
// for leftovers. `install` touches no file.
struct FakeInstaller : updater::Installer {
    fs::path root;
    bool fail_begin = false;
    bool fail_install = false;
    int installs = 0;
    // Gets one entry per call, so a missing clean-up and a repeated one both show in the size.
    std::vector<fs::path> discarded;
    updater::UpdateResult<fs::path> begin() override {
        // Fails before the folder is made, so a refused start leaves nothing to clean up.
        if (fail_begin)
            return err(UpdateError{
                "the installation cannot be replaced by this user: /opt is not writable"});
        fs::create_directories(root / "work");
        return root / "work";
    }
    updater::UpdateResult<fs::path> install(const fs::path&, const fs::path&) override {
        ++installs;
        if (fail_install)
            return err(UpdateError{"the new version could not be put in place: EXDEV"});
        // A fixed path that does not depend on the arguments; the install test expects the restart
        // hook to receive exactly this one.
        return fs::path("/opt/quorvel-app/bin/quorvel-app");
    }
    void discard(const fs::path& work) override {
        discarded.push_back(work);
        fs::remove_all(work);
    }
};

class UpdaterLogic : public ::testing::Test {
  protected:
    void SetUp() override {
        // Puts the work folder at dir_ / "work", the path the failure test looks for afterwards.
        installer_->root = dir_.path();
        manifest_->text = manifest_json("0.2.0");
        // Builds a new facility per call from the pointers held at that moment. That is how fakes
        // replaced by `fresh` reach the updater without rewiring.
        context_.obtain = [this]() -> updater::UpdateResult<updater::Facility> {
            if (obtain_error_)
                return err(UpdateError{*obtain_error_});
            // The running version is 0.1.0 and the default manifest offers 0.2.0, so a test starts
            // with an update to be found unless it changes something.
            return updater::Facility{"0.1.0",     "linux-x86_64", manifest_,
                                     downloader_, verifier_,      installer_};
        };
        // The context gets a pointer, so the offer a test sets or reads here is the same object
        // the updater works on.
        context_.pending = &pending_;
        context_.emit_available = [this](const AvailableUpdate& u) { announced_.push_back(u); };
        context_.emit_progress = [this](Percent p) { progress_.push_back(p); };
        // Failing to learn the tracking state is an error with its own text, kept apart from a
        // plain true or false.
        context_.tracking = [this]() -> tracker_core::Result<bool, std::string> {
            if (tracking_error_)
                return err(*tracking_error_);
            return tracking_;
        };
        // Records the program instead of starting it, so `install_update` returns and the test can
        // look at what happened.
        context_.restart = [this](const fs::path& program) { restarted_.push_back(program); };
    }

    // New fakes and state for the next case of a table.
    void fresh() {
        // New objects drop the old flags, counters and recorded calls in one go. `pending_` is not
        // reset here, so a case that needs an offer must set it itself.
        manifest_ = std::make_shared<FakeManifest>();
        downloader_ = std::make_shared<FakeDownloader>();
        verifier_ = std::make_shared<FakeVerifier>();
        installer_ = std::make_shared<FakeInstaller>();
        obtain_error_.reset();
        tracking_ = false;
        tracking_error_.reset();
        announced_.clear();
        progress_.clear();
        restarted_.clear();
        // Has to come after the new fakes exist, since it writes the work root and the default
        // manifest into them.
        SetUp();
    }

    // What a check makes of the default manifest: offered version, running version, notes. It must
    // stay in step with `manifest_json` and with the running version in `SetUp`.
    const AvailableUpdate offered_{"0.2.0", "0.1.0", "Faster uploads."};

    updater_test::TempDir dir_;
    // Collects over the whole test. Tests that compare lines per case open a capture of their own
    // inside the loop.
    app_test::CapturedLog log_{"app_lib::updater", ": "};
    // The fakes are created here because `SetUp` dereferences two of them straight away.
    std::shared_ptr<FakeManifest> manifest_ = std::make_shared<FakeManifest>();
    std::shared_ptr<FakeDownloader> downloader_ = std::make_shared<FakeDownloader>();
    std::shared_ptr<FakeVerifier> verifier_ = std::make_shared<FakeVerifier>();
    std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
    std::optional<std::string> obtain_error_;
    bool tracking_ = false;
    std::optional<std::string> tracking_error_;
    updater::PendingUpdate pending_;
    updater::UpdaterContext context_;
    std::vector<AvailableUpdate> announced_;
    std::vector<Percent> progress_;
    std::vector<fs::path> restarted_;
};

TEST_F(UpdaterLogic, CheckRemembersAndAnnouncesOnlyWhatItFinds) {
    const auto found = updater::check(context_);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, offered_);
    EXPECT_EQ(pending_.get(), offered_);
    EXPECT_EQ(announced_, std::vector<AvailableUpdate>{offered_});
    // Compares the exact text, which pins the key names and their order as well as the values.
    EXPECT_EQ(updater::to_json(offered_).dump(),
              R"({"version":"0.2.0","current_version":"0.1.0","notes":"Faster uploads."})");

    // A failed check leaves the offer alone.
    manifest_->text.reset();
    EXPECT_FALSE(updater::check(context_).ok());
    EXPECT_EQ(pending_.get(), offered_);

    // Same or older versions are no update and empty the offer.
    for (const char* version : {"0.1.0", "0.1.0-rc.1", "0.0.9"}) {
        // Set again on each pass because the pass before emptied it. Otherwise a version that
        // wrongly left the offer alone could go unnoticed.
        pending_.set(offered_);
        // A pre-release sorts before its release, so 0.1.0-rc.1 is older than the running 0.1.0
        // and must not be offered.
        manifest_->text = manifest_json(version, nullptr);
        const auto none = updater::check(context_);
        ASSERT_TRUE(none.ok()) << version;
        EXPECT_EQ(*none, std::nullopt) << version;
        EXPECT_EQ(pending_.get(), std::nullopt) << version;
    }
    // Still the one announcement from the first check: neither the failed fetch nor the three
    // older manifests added another.
    EXPECT_EQ(announced_.size(), 1u);

    // A newer version without an archive for this platform is no update: the service was
    // reached, and the offer it cannot take is emptied.
    pending_.set(offered_);
    // Uses the newer 0.3.0 so that the missing archive is the sole reason for finding no update.
    auto no_x86 = nlohmann::json::parse(manifest_json("0.3.0"));
    no_x86["platforms"].erase("linux-x86_64");
    manifest_->text = no_x86.dump();
    const auto missing = updater::check(context_);
    ASSERT_TRUE(missing.ok()) << missing.error().text;
    EXPECT_EQ(*missing, std::nullopt);
    EXPECT_EQ(pending_.get(), std::nullopt);
}

// Runs the background check and the manual check on the same state, because they word a good
// outcome differently but a failure alike.
TEST_F(UpdaterLogic, ChecksLogTheirOutcome) {
    struct Case {
        // None makes the fetch itself fail, unlike a manifest that merely holds no newer version.
        std::optional<std::string> manifest;
        std::optional<std::string> obtain_error;
        std::string background_line;
        std::string manual_line;
    };
    const std::vector<Case> cases = {
        {manifest_json("0.2.0"), std::nullopt, "info: update available: 0.2.0 (running 0.1.0)",
         "info: manual update check: 0.2.0 available"},
        {manifest_json("0.1.0"), std::nullopt, "info: update check: already on the latest version",
         "info: manual update check: already on the latest version"},
        {std::nullopt, std::nullopt,
         "warning: update check failed: fetching https://backend.test/latest.json failed: timed "
         "out",
         "warning: update check failed: fetching https://backend.test/latest.json failed: timed "
         "out"},
        {manifest_json("0.2.0"), "no update public key configured",
         "warning: update check failed: no update public key configured",
         "warning: update check failed: no update public key configured"},
    };
    for (const auto& c : cases) {
        manifest_->text = c.manifest;
        // Assigned on each pass, also when it is none, so an error from one case cannot leak into
        // the next.
        obtain_error_ = c.obtain_error;
        app_test::CapturedLog log("app_lib::updater", ": ");
        updater::background_check(context_);
        const auto manual = updater::check_for_update(context_);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{c.background_line, c.manual_line}));
        // A failed manual check returns one general sentence to the caller, while the exact cause
        // goes to the log alone.
        if (c.manual_line.starts_with("warning"))
            EXPECT_EQ(manual.error(), updater::kUnreachableSentence);
        else
            EXPECT_TRUE(manual.ok());
    }
}

// The log keeps the cause; the settings view says that updates are off, not that the
// connection failed.
TEST_F(UpdaterLogic, ABuildWithoutAnUpdateKeySaysUpdatesAreOff) {
    // Swaps the fakes for the real facility, so the error comes from the updater's own code.
    context_.obtain = [] {
        return updater::make_system_facility({"http://127.0.0.1:1/latest.json", "", "0.1.0"});
    };
    const auto manual = updater::check_for_update(context_);
    ASSERT_FALSE(manual.ok());
    // The same error text from the fake in ChecksLogTheirOutcome gives `kUnreachableSentence`. The
    // sentence therefore cannot be chosen from the text alone.
    EXPECT_EQ(manual.error(), updater::kUpdatesOffSentence);
    EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                                "warning: update check failed: no update public key configured"}));
}

TEST_F(UpdaterLogic, InstallRefusalsHappenBeforeAnyDownload) {
    struct Case {
        const char* name;
        // Captures the fixture, not a fake, so it acts on the objects `fresh` has just created.
        std::function<void()> arrange;
        std::string sentence;
        // Empty means a silent refusal: the caller gets the sentence and nothing is logged.
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"tracking", [this] { tracking_ = true; }, std::string(updater::kTrackingSentence), {}},
        {"poisoned state lock",
         [this] { tracking_error_ = "poisoned lock: another task failed inside"; },
         "poisoned lock: another task failed inside",
         {}},
        {"no updater",
         [this] { obtain_error_ = "no update public key configured"; },
         std::string(updater::kInstallFailedSentence),
         {"warning: could not build the updater: no update public key configured"}},
        {"re-check fails",
         [this] { manifest_->text.reset(); },
         std::string(updater::kUnreachableSentence),
         {"warning: re-check before install failed: fetching https://backend.test/latest.json "
          "failed: timed out"}},
        {"withdrawn",
         [this] { manifest_->text = manifest_json("0.1.0"); },
         std::string(updater::kWithdrawnSentence),
         {}},
        {"cannot replace the installation",
         [this] { installer_->fail_begin = true; },
         std::string(updater::kInstallFailedSentence),
         {"info: installing update 0.2.0 over 0.1.0",
          "warning: update install failed: the installation cannot be replaced by this user: /opt "
          "is not writable"}},
    };
    for (const auto& c : cases) {
        // The order matters. `fresh` would undo what `arrange` sets up, and the offer must be put
        // back because it outlives `fresh` and the withdrawn case empties it.
        fresh();
        pending_.set(offered_);
        c.arrange();
        app_test::CapturedLog log("app_lib::updater", ": ");
        const auto done = updater::install_update(context_);
        ASSERT_FALSE(done.ok()) << c.name;
        EXPECT_EQ(done.error(), c.sentence) << c.name;
        EXPECT_EQ(log.lines(), c.log) << c.name;
        EXPECT_TRUE(downloader_->urls.empty()) << c.name;
        EXPECT_TRUE(restarted_.empty()) << c.name;
        // Only a re-check that finds nothing withdraws the offer.
        EXPECT_EQ(pending_.get().has_value(), std::string(c.name) != "withdrawn") << c.name;
    }
}

TEST_F(UpdaterLogic, InstallReportsProgressVerifiesInstallsAndRestarts) {
    pending_.set(offered_);
    // The running sums are 300, 600 and 1000 of 1000 bytes, which gives 30, 60 and 100 percent.
    downloader_->chunks = {{300, 1000u}, {300, 1000u}, {400, 1000u}};
    const auto done = updater::install_update(context_);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(progress_, (std::vector<Percent>{30u, 60u, 100u}));
    EXPECT_EQ(downloader_->urls, std::vector<std::string>{"https://dl.test/a.tar.gz"});
    EXPECT_EQ(verifier_->calls, 1);
    EXPECT_EQ(verifier_->versions, std::vector<std::string>{"0.2.0"});
    EXPECT_EQ(verifier_->platforms, std::vector<std::string>{"linux-x86_64"});
    EXPECT_EQ(installer_->installs, 1);
    // The work folder is discarded after a success too, and exactly once.
    EXPECT_EQ(installer_->discarded.size(), 1u);
    EXPECT_EQ(restarted_, std::vector<fs::path>{"/opt/quorvel-app/bin/quorvel-app"});
    // Once installed, the update is no longer on offer.
    EXPECT_EQ(pending_.get(), std::nullopt);
    EXPECT_EQ(log_.lines(),
              (std::vector<std::string>{"info: installing update 0.2.0 over 0.1.0",
                                        "info: update downloaded; swapping the bundle in place",
                                        "info: update installed; restarting"}));
}

TEST_F(UpdaterLogic, AFailedDownloadVerificationOrSwapChangesNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string detail;
        // 0 when the failure comes before the swap, 1 when the swap itself was tried and failed.
        int installs;
    };
    const std::vector<Case> cases = {
        {"download", [this] { downloader_->fail = true; },
         "https://dl.test/a.tar.gz: the download failed: connection reset", 0},
        {"signature", [this] { verifier_->fail = true; }, "the signature does not match the file",
         0},
        {"swap", [this] { installer_->fail_install = true; },
         "the new version could not be put in place: EXDEV", 1},
    };
    for (const auto& c : cases) {
        fresh();
        // 1000 bytes arrive but no total is known, so no percentage can be worked out and
        // `progress_` has to stay empty.
        downloader_->chunks = {{500, std::nullopt}, {500, std::nullopt}};
        pending_.set(offered_);
        c.arrange();
        app_test::CapturedLog log("app_lib::updater", ": ");
        const auto done = updater::install_update(context_);
        ASSERT_FALSE(done.ok()) << c.name;
        EXPECT_EQ(done.error(), updater::kInstallFailedSentence) << c.name;
        // Looks at the last line only, since the lines before it can differ with the step that was
        // reached.
        EXPECT_EQ(log.lines().back(), "warning: update install failed: " + c.detail) << c.name;
        EXPECT_EQ(installer_->installs, c.installs) << c.name;
        EXPECT_EQ(installer_->discarded.size(), 1u) << c.name << ": work folder not removed";
        EXPECT_FALSE(fs::exists(dir_ / "work")) << c.name;
        EXPECT_TRUE(progress_.empty()) << c.name << ": unknown size reports no progress";
        EXPECT_TRUE(restarted_.empty()) << c.name;
        // The offer survives a failed install, so it can be tried again.
        EXPECT_EQ(pending_.get(), offered_) << c.name;
    }
}

// A copy installed by the system's package manager is never checked, offered or replaced;
// the settings view's check says who updates it.
TEST_F(UpdaterLogic, ACopyThePackageManagerUpdatesIsLeftToIt) {
    context_.package_managed = true;
    app_test::CapturedLog log("app_lib::updater", ": ");
    const auto manual = updater::check_for_update(context_);
    ASSERT_FALSE(manual.ok());
    EXPECT_EQ(manual.error(), updater::kPackageManagedSentence);
    // With an offer in place, the refusal cannot be put down to there being nothing to install.
    pending_.set(offered_);
    const auto installed = updater::install_update(context_);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), updater::kPackageManagedSentence);
    const auto task = updater::spawn_background_checks(context_);
    EXPECT_FALSE(task.joinable());  // no checking thread at all
    EXPECT_EQ(manifest_->fetches, 0);
    EXPECT_TRUE(downloader_->urls.empty());
    EXPECT_TRUE(announced_.empty());
    EXPECT_TRUE(restarted_.empty());
    // Two lines for three calls: the refused install adds none.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "info: manual update check: this copy is updated by the package manager",
                  "info: this copy is updated by the system's package manager; no update "
                  "checks"}));
}

// The checks wait `first`, then `interval` after each check, and end at the first pause a
// stop cuts short: here the fourth.
TEST_F(UpdaterLogic, BackgroundChecksRunBetweenTheirPausesUntilStopped) {
    std::vector<std::chrono::milliseconds> pauses;
    updater::CheckSchedule schedule{std::chrono::seconds(45), std::chrono::hours(6),
                                    [&](std::stop_token, std::chrono::milliseconds span) {
                                        // Runs on the checking thread and writes to a vector owned
                                        // by the test, which must not read it before the join.
                                        pauses.push_back(span);
                                        // Calls one to three return true and are each followed by
                                        // a check; the fourth returns false and ends the loop.
                                        // That makes four pauses and three fetches.
                                        return pauses.size() < 4;
                                    }};
    auto task = updater::spawn_background_checks(context_, schedule);
    task.join();
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{
                          std::chrono::seconds(45), std::chrono::hours(6), std::chrono::hours(6),
                          std::chrono::hours(6)}));
    EXPECT_EQ(manifest_->fetches, 3);
    EXPECT_EQ(pending_.get(), offered_);  // the last check's offer is remembered

    {
        // A stop request ends the real, long first wait at once (the test would hang otherwise).
        auto waiting = updater::spawn_background_checks(context_);
    }
    // The count has not moved, so a stop during the first wait ends the thread without a last
    // check.
    EXPECT_EQ(manifest_->fetches, 3);
}

}  // namespace
