/*
 * Runs whole updates against a temporary installation and checks the result by the VERSION file,
 * the folder names beside it, the log and the recorded callbacks. The fixture installs 0.1.0, then
 * packs, signs and serves 0.2.0; a test may replace the served files before it calls
 * install_update. The context builds a new facility whenever it is asked, and its restart callback
 * records the program instead of starting it, so the test process survives a successful update.
 * The last test builds the facility from plain settings instead and stops at the offer.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "updater/facility.hpp"
#include "updater/updater.hpp"
#include "updater_fixtures.hpp"

namespace fs = std::filesystem;
namespace updater = app_lib::updater;
using updater::Percent;

namespace {

// The real parts end to end: a manifest and an archive served on loopback, signed by the
// minisign tool, downloaded with libcurl, verified, unpacked with tar and swapped in over an
// installed 0.1.0 in a temporary folder.
class UpdaterFacility : public ::testing::Test {
  protected:
    // The order matters: the tree must exist before it is packed, the archive before it is signed,
    // and both before the manifest can carry the signature.
    void SetUp() override {
        keys_ = updater_test::make_key_pair(dir_.path(), "release");
        apps_ = dir_ / "apps";
        updater_test::make_app_tree(apps_ / "quorvel-app", "0.1.0");
        const fs::path tree = dir_ / "release" / "quorvel-app-0.2.0-linux-x86_64";
        updater_test::make_app_tree(tree, "0.2.0");
        archive_ = dir_ / "quorvel-app-0.2.0-linux-x86_64.tar.gz";
        updater_test::pack(tree, archive_);
        // The last argument becomes the signed trusted comment. The updater compares the version
        // and platform in it with the offer, so the wording has to match what a release carries.
        signature_ = updater_test::sign_file(keys_, archive_,
                                             "quorvel-app 0.2.0 " + updater::platform_key());
        serve(updater_test::slurp(archive_), signature_);
        pub_b64_ = updater_test::base64(keys_.public_text());

        // The lambda reads the key and the server address when it is called, not here, so later
        // changes to the served files take effect at the next install.
        context_.obtain = [this]() -> updater::UpdateResult<updater::Facility> {
            const auto key = updater::minisign::decode_public_key(pub_b64_);
            if (!key)
                return tracker_core::err(updater::UpdateError{"bad key"});
            const fs::path exe = apps_ / "quorvel-app" / "bin" / "quorvel-app";
            // The exe path is captured by value because the locating callback is kept in the
            // installer after this lambda has returned.
            return updater::Facility{
                "0.1.0",
                updater::platform_key(),
                updater::make_http_manifest_fetcher(server_.url("/sized/latest.json")),
                updater::make_curl_downloader(),
                updater::make_minisign_verifier(*key),
                updater::make_folder_installer(
                    [exe] { return updater::locate_installation(exe); })};
        };
        // The context holds a bare pointer, so pending_ has to live as long as context_; both are
        // members of the fixture.
        context_.pending = &pending_;
        context_.emit_progress = [this](Percent p) { progress_.push_back(p); };
        context_.tracking = [] { return tracker_core::Result<bool, std::string>(false); };
        context_.restart = [this](const fs::path& program) { restarted_.push_back(program); };
    }

    void serve(const std::string& archive_bytes, const std::string& signature_text) {
        // Storing under the same two names replaces the earlier answer, so a test can call this
        // again to change the offer.
        server_.put("app.tar.gz", archive_bytes);
        // Each inner pair of a key and a value becomes a JSON object, so platforms gets one entry,
        // under this machine's platform key. The signature text is encoded as base64 as a whole.
        // The version is fixed at 0.2.0 whatever the archive holds, which the older-release case
        // relies on.
        nlohmann::json manifest = {{"version", "0.2.0"},
                                   {"notes", nullptr},
                                   {"pub_date", "2026-12-20T21:00:00Z"},
                                   {"platforms",
                                    {{updater::platform_key(),
                                      {{"url", server_.url("/sized/app.tar.gz")},
                                       {"signature", updater_test::base64(signature_text)}}}}}};
        server_.put("latest.json", manifest.dump());
    }

    std::string installed_version() const {
        // The text includes the line end, so comparisons need "0.1.0\n", not "0.1.0".
        return updater_test::slurp(apps_ / "quorvel-app" / "VERSION");
    }

    std::vector<std::string> names_in_apps() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(apps_))
            names.push_back(entry.path().filename().string());
        // Directory order is unspecified; sorting lets the result be compared with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    updater_test::TempDir dir_;
    updater_test::FileServer server_;
    updater_test::KeyPair keys_;
    fs::path apps_;
    fs::path archive_;
    std::string signature_;
    std::string pub_b64_;
    updater::PendingUpdate pending_;
    updater::UpdaterContext context_;
    std::vector<Percent> progress_;
    std::vector<fs::path> restarted_;
};

TEST_F(UpdaterFacility, InstallsASignedReleaseAndRestartsIntoIt) {
    const auto done = updater::install_update(context_);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(installed_version(), "0.2.0\n");
    // The replaced 0.1.0 stays beside the new folder under the .old name, and no work folder is
    // left over.
    EXPECT_EQ(names_in_apps(), (std::vector<std::string>{"quorvel-app", "quorvel-app.old"}));
    EXPECT_EQ(restarted_, std::vector<fs::path>{apps_ / "quorvel-app" / "bin" / "quorvel-app"});
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back(), Percent(100u));
    // Progress may repeat a value but must not go back.
    EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
}

TEST_F(UpdaterFacility, ATamperedArchiveOrAnotherKeyLeavesTheApplicationUnchanged) {
    std::string tampered = updater_test::slurp(archive_);
    // Flipping one bit in the middle keeps the length, so a size check could not notice the
    // change; a byte 0x41, for instance, becomes 0x61.
    tampered[tampered.size() / 2] ^= 0x20;
    const auto other = updater_test::make_key_pair(dir_.path(), "other");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string log_part;
    };
    // The arrange steps run in the loop below, not while this table is built. Otherwise the last
    // case would overwrite what the others serve.
    const std::vector<Case> cases = {
        {"tampered archive", [&] { serve(tampered, signature_); },
         "update install failed: the signature does not match the file"},
        {"signed by another key",
         [&] {
             serve(updater_test::slurp(archive_), updater_test::sign_file(other, archive_, "x"));
         },
         "update install failed: the signature was made with a different key"},
        {"an older signed release offered as 0.2.0",
         [&] {
             // This archive carries a genuine signature by the right key. Only the signed comment
             // tells that it holds 0.1.5 while the manifest offers 0.2.0. Where the platform is
             // not linux-x86_64 both parts of the comment differ, and the expected text then
             // requires the version to be compared first.
             const fs::path tree = dir_ / "old" / "quorvel-app-0.1.5-linux-x86_64";
             updater_test::make_app_tree(tree, "0.1.5");
             const fs::path old_archive = dir_ / "quorvel-app-0.1.5-linux-x86_64.tar.gz";
             updater_test::pack(tree, old_archive);
             serve(updater_test::slurp(old_archive),
                   updater_test::sign_file(keys_, old_archive, "quorvel-app 0.1.5 linux-x86_64"));
         },
         "warning: update install failed: the signed trusted comment does not name the offered "
         "version: trusted comment \"quorvel-app 0.1.5 linux-x86_64\", manifest version 0.2.0"},
        {"signed for another platform",
         [&] {
             // Picks the platform this machine is not: on linux-x86_64 the comment names
             // linux-aarch64. The expected text stops at "linux-" because the rest depends on the
             // machine.
             const std::string other_platform =
                 updater::platform_key() == "linux-aarch64" ? "linux-x86_64" : "linux-aarch64";
             serve(updater_test::slurp(archive_),
                   updater_test::sign_file(keys_, archive_, "quorvel-app 0.2.0 " + other_platform));
         },
         "update install failed: the signed trusted comment names another platform: trusted "
         "comment \"quorvel-app 0.2.0 linux-"},
    };
    for (const auto& c : cases) {
        c.arrange();
        // A new capture for each case keeps the last line from being one written by an earlier
        // case.
        app_test::CapturedLog log("app_lib::updater", ": ");
        const auto done = updater::install_update(context_);
        ASSERT_FALSE(done.ok()) << c.name;
        // The caller gets the same general sentence in each case; the exact reason goes to the log
        // alone.
        EXPECT_EQ(done.error(), "The update couldn't be installed. Please try again.") << c.name;
        ASSERT_FALSE(log.lines().empty());
        EXPECT_NE(log.lines().back().find(c.log_part), std::string::npos) << log.lines().back();
        EXPECT_EQ(installed_version(), "0.1.0\n") << c.name;
        // A single name means that neither an .old folder nor a work folder remains. The next case
        // starts from the same installation.
        EXPECT_EQ(names_in_apps(), std::vector<std::string>{"quorvel-app"}) << c.name;
        EXPECT_TRUE(restarted_.empty()) << c.name;
    }
}

TEST_F(UpdaterFacility, AnInstallationTheUserCannotReplaceFailsWithTheSentenceAndTheReason) {
    // Replacing the folder means creating and renaming entries in its parent, so write permission
    // is taken from apps_, not from the installation itself.
    fs::permissions(apps_,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    // The ordinary user needs search permission here to reach apps_; without it the attempt would
    // fail for a different reason than the one tested.
    fs::permissions(dir_.path(), fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    app_test::CapturedLog log("app_lib::updater", ": ");
    // Declared outside the block so that the result is still there once the user has been switched
    // back; the start value is overwritten.
    tracker_core::Status<std::string> done = tracker_core::ok_unit;
    {
        // Root may write anywhere: act as an ordinary user when the tests run as root.
        const bool root = ::geteuid() == 0;
        if (root) {
            // The group goes first, since changing it takes the rights that the next call gives
            // up. The way back runs in reverse: user, then group.
            ASSERT_EQ(::setegid(65534), 0);
            ASSERT_EQ(::seteuid(65534), 0);
        }
        done = updater::install_update(context_);
        if (root) {
            ASSERT_EQ(::seteuid(0), 0);
            ASSERT_EQ(::setegid(0), 0);
        }
    }
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "The update couldn't be installed. Please try again.");
    EXPECT_EQ(log.lines().back(),
              "warning: update install failed: the installation cannot be replaced by this user: " +
                  apps_.string() + " is not writable (Permission denied)");
    // The write check has to come before the download, so that a hopeless update costs no
    // transfer.
    EXPECT_TRUE(progress_.empty()) << "nothing may be downloaded";
    EXPECT_EQ(installed_version(), "0.1.0\n");
}

TEST_F(UpdaterFacility, TheSystemFacilityNeedsAKeyAndChecksOverHttp) {
    // The empty key is reported when the facility is built, before a manifest is asked for.
    const auto keyless =
        updater::make_system_facility({"http://127.0.0.1:1/latest.json", "", "0.1.0"});
    ASSERT_FALSE(keyless.ok());
    EXPECT_EQ(keyless.error().text, "no update public key configured");
    const auto bad_key =
        updater::make_system_facility({"http://127.0.0.1:1/latest.json", "AAAA", "0.1.0"});
    ASSERT_FALSE(bad_key.ok());

    // The slash that ends the base address is not doubled in the result.
    EXPECT_EQ(updater::manifest_url("http://127.0.0.1:54321/"),
              "http://127.0.0.1:54321/storage/v1/object/public/desktop-releases/latest.json");
    auto facility =
        updater::make_system_facility({server_.url("/sized/latest.json"), pub_b64_, "0.1.0"});
    ASSERT_TRUE(facility.ok()) << facility.error().text;
    // The result has two layers: ok() says that the check worked, has_value() that it found an
    // offer.
    const auto offer = updater::find_update(*facility);
    ASSERT_TRUE(offer.ok()) << offer.error().text;
    ASSERT_TRUE(offer->has_value());
    EXPECT_EQ((*offer)->version, "0.2.0");
    // The null notes in the manifest arrive as no value, not as an empty text.
    EXPECT_EQ((*offer)->notes, std::nullopt);
}

}  // namespace
