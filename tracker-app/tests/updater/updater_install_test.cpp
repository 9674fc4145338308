/*
 * Exercises the installer on real folders and archives: finding an installation, swapping a new
 * tree in, refusing unusable ones and restarting into the program. The fixture places 0.1.0 under
 * apps and builds archives outside that folder, so a listing of apps shows exactly what an install
 * leaves there. Its install helper creates a work folder, unpacks and swaps through it, then
 * removes it. Restarts are tried in forked children, because success replaces the calling process;
 * the parent judges them by exit status.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "local/log_file.hpp"
#include "tracker_core/logging.hpp"
#include "updater/install.hpp"
#include "updater_fixtures.hpp"

namespace fs = std::filesystem;
using app_lib::updater::Installation;
using app_lib::updater::InstallErrorKind;
namespace updater = app_lib::updater;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, and some callers compare the result with two names.
    std::sort(names.begin(), names.end());
    return names;
}

// Runs as an ordinary user while it lives when the tests run as root (root may write
// anywhere, so a read-only folder would not stop it).
class Unprivileged {
  public:
    // The starting state is stored because geteuid() no longer returns 0 after the switch, and the
    // destructor must know whether to switch back. EXPECT is used since gtest's ASSERT macros
    // cannot return from a constructor or destructor.
    Unprivileged() : was_root_(::geteuid() == 0) {
        if (was_root_) {
            // The group has to change while the process is still root; once the user is 65534,
            // setegid would be refused.
            EXPECT_EQ(::setegid(65534), 0);
            EXPECT_EQ(::seteuid(65534), 0);
        }
    }
    // A copy would restore root when it is destroyed, while the first object still counts on the
    // ordinary user.
    Unprivileged(const Unprivileged&) = delete;
    Unprivileged& operator=(const Unprivileged&) = delete;
    ~Unprivileged() {
        if (was_root_) {
            // The user comes first here: only as root again may the process set its group back.
            EXPECT_EQ(::seteuid(0), 0);
            EXPECT_EQ(::setegid(0), 0);
        }
    }

  private:
    bool was_root_;
};

// An installed 0.1.0 at <tmp>/apps/quorvel-app and release archives built beside it.
class UpdaterInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        apps_ = dir_ / "apps";
        updater_test::make_app_tree(apps_ / "quorvel-app", "0.1.0");
        // The program path leads to the installation folder two levels up:
        // apps/quorvel-app/bin/quorvel-app gives apps/quorvel-app.
        auto located = updater::locate_installation(apps_ / "quorvel-app" / "bin" / "quorvel-app");
        ASSERT_TRUE(located.ok()) << located.error().message();
        installation_ = *located;
        fs::create_directories(dir_ / "release");
    }

    // A release archive whose single folder is filled by `fill`.
    fs::path archive(const std::string& name, const std::function<void(const fs::path&)>& fill) {
        // The name serves twice, as the folder inside the archive and as the stem of the file. The
        // fill callback has to create the folder, since only its parent exists by now.
        const fs::path root = dir_ / "release" / name;
        fill(root);
        const fs::path file = dir_ / (name + ".tar.gz");
        updater_test::pack(root, file);
        return file;
    }

    std::string installed_version() const {
        return updater_test::slurp(installation_.dir / "VERSION");
    }

    // Installs `file` the way the updater does and removes the work folder afterwards.
    tracker_core::Status<updater::InstallError> install(const fs::path& file) {
        // A failure here is returned at once, as there is no folder to remove yet.
        auto work = updater::create_work_dir(installation_);
        if (!work)
            return tracker_core::err(work.error());
        auto done = updater::install_archive(installation_, *work, file);
        // Runs after failure as well as success; otherwise the work folder would stay and the
        // listings of apps_ would not match.
        updater::remove_tree(*work);
        return done;
    }

    updater_test::TempDir dir_;
    fs::path apps_;
    Installation installation_;
};

TEST_F(UpdaterInstall, SwapsTheNewFolderInAndKeepsTheOldUntilTheNextStart) {
    const auto file = archive("quorvel-app-0.2.0-linux-x86_64", [](const fs::path& root) {
        updater_test::make_app_tree(root, "0.2.0");
    });
    const auto done = install(file);
    ASSERT_TRUE(done.ok()) << done.error().message();
    // The installation path stays the same across the swap, so the stored installation_ now reads
    // the new version.
    EXPECT_EQ(installed_version(), "0.2.0\n");
    // The old tree is moved aside whole, not deleted, and can still be read until the clean-up
    // below.
    EXPECT_EQ(updater_test::slurp(updater::previous_dir(installation_) / "VERSION"), "0.1.0\n");
    EXPECT_EQ(updater::program_path(installation_), installation_.dir / "bin" / "quorvel-app");
    EXPECT_EQ(names_in(apps_), (std::vector<std::string>{"quorvel-app", "quorvel-app.old"}));

    // A work folder left by an interrupted attempt goes at the next start, with the old one.
    fs::create_directories(apps_ / ".quorvel-app.update-abc123" / "unpacked");
    updater::clean_previous_update(installation_);
    EXPECT_EQ(names_in(apps_), std::vector<std::string>{"quorvel-app"});
    // Cleaning must take the .old and work folders only, never the version just installed.
    EXPECT_EQ(installed_version(), "0.2.0\n");
}

TEST_F(UpdaterInstall, UnusableArchivesLeaveTheInstallationUntouched) {
    struct Case {
        const char* name;
        fs::path file;
        InstallErrorKind kind;
    };
    const fs::path garbage = dir_ / "garbage.tar.gz";
    // Fails at the first bytes, while the truncated file below starts as a valid stream and breaks
    // off halfway. Both have to end as Unpack errors.
    updater_test::spit(garbage, "this is not a gzip stream");
    const auto good = archive("quorvel-app-0.2.0", [](const fs::path& root) {
        updater_test::make_app_tree(root, "0.2.0");
    });
    std::string truncated_bytes = updater_test::slurp(good);
    truncated_bytes.resize(truncated_bytes.size() / 2);
    const fs::path truncated = dir_ / "truncated.tar.gz";
    updater_test::spit(truncated, truncated_bytes);

    // The first two files cannot be unpacked. The other three unpack well but give a tree that
    // lacks something an installation needs, which is reported as BadTree.
    const std::vector<Case> cases = {
        {"not gzip", garbage, InstallErrorKind::Unpack},
        {"truncated", truncated, InstallErrorKind::Unpack},
        {"no executable",
         archive("no-exe",
                 [](const fs::path& root) {
                     updater_test::make_app_tree(root, "0.2.0");
                     fs::remove(root / "bin" / "quorvel-app");
                 }),
         InstallErrorKind::BadTree},
        {"executable not runnable",
         archive("not-runnable",
                 [](const fs::path& root) {
                     updater_test::make_app_tree(root, "0.2.0");
                     // The default option replaces the whole mode, so the file keeps read
                     // permission for its owner and loses the right to run.
                     fs::permissions(root / "bin" / "quorvel-app", fs::perms::owner_read);
                 }),
         InstallErrorKind::BadTree},
        {"no marker",
         archive("no-marker",
                 [](const fs::path& root) {
                     updater_test::make_app_tree(root, "0.2.0");
                     fs::remove(root / "quorvel-app.install");
                 }),
         InstallErrorKind::BadTree},
    };
    for (const auto& c : cases) {
        // The cases share one installation, so damage done by one would also show in those after
        // it.
        const auto done = install(c.file);
        ASSERT_FALSE(done.ok()) << c.name;
        EXPECT_EQ(done.error().kind, c.kind) << c.name << ": " << done.error().message();
        EXPECT_EQ(installed_version(), "0.1.0\n") << c.name;
        EXPECT_EQ(names_in(apps_), std::vector<std::string>{"quorvel-app"}) << c.name;
    }
}

TEST_F(UpdaterInstall, AFolderThisUserCannotWriteIsNotReplaced) {
    // The unprivileged user must reach the installation to be refused by its parent.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec |
                                     fs::perms::others_exec | fs::perms::group_read |
                                     fs::perms::others_read);
    // Read and search permission remain, so the installation can be found and listed; only
    // creating entries beside it is refused.
    fs::permissions(apps_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
    // A start value is needed because the result is assigned inside the block and examined after
    // it.
    tracker_core::Result<fs::path, updater::InstallError> work = fs::path();
    {
        // Lives only for this one call, so the checks below and the fixture's clean-up run as the
        // starting user again.
        Unprivileged as_user;
        work = updater::create_work_dir(installation_);
    }
    ASSERT_FALSE(work.ok());
    EXPECT_EQ(work.error().kind, InstallErrorKind::NotWritable);
    EXPECT_NE(work.error().message().find(apps_.string() + " is not writable"), std::string::npos)
        << work.error().message();
    EXPECT_EQ(names_in(apps_), std::vector<std::string>{"quorvel-app"});
}

TEST_F(UpdaterInstall, OnlyAMarkedFolderCountsAsAnInstallation) {
    // The last path lies directly in the marked folder instead of under bin, so the marker alone
    // is not enough.
    for (const fs::path& exe :
         {fs::path("/usr/bin/quorvel-app"), fs::path("/bin/quorvel-app"),
          fs::path("bin/quorvel-app"), apps_ / "quorvel-app" / "quorvel-app"}) {
        const auto located = updater::locate_installation(exe);
        ASSERT_FALSE(located.ok()) << exe;
        EXPECT_EQ(located.error().kind, InstallErrorKind::NotInstalled) << exe;
    }
    // The test program itself lives in a build folder, not in an installation.
    EXPECT_FALSE(updater::locate_running_installation().ok());
}

TEST_F(UpdaterInstall, RestartReplacesTheProcessWithTheInstalledProgram) {
    const fs::path program = installation_.dir / "bin" / "quorvel-app";
    // The script exits with 7 only if its first argument is --after-update. That status therefore
    // proves both that the program was started and that the argument arrived; 1 would mean a wrong
    // argument and 99 a failed exec.
    updater_test::spit(program, "#!/bin/sh\n[ \"$1\" = --after-update ] && exit 7\nexit 1\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)updater::restart_into(program, {"--after-update"});
        ::_exit(99);  // only when exec failed
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);

    // Called in the test process itself: with no program to start, the call returns, and its text
    // carries the system's reason.
    const auto failed = updater::restart_into(installation_.dir / "bin" / "missing", {});
    EXPECT_NE(failed.find("No such file or directory"), std::string::npos) << failed;
}

// The updater's last lines come just before it replaces the process with the new program: a
// line still in the file's buffer then would never be written.
TEST(UpdaterRestart, TheLogLinesBeforeTheRestartReachTheFile) {
    updater_test::TempDir tmp;
    const fs::path dir = tmp.path() / "state";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The sink is opened and added in the child, so the parent's logging stays as it was.
        auto sink = app_lib::log_file::open(dir);
        if (!sink)
            std::_Exit(3);
        spdlog::default_logger()->sinks().push_back(*sink);
        tracker_core::logger("app_lib::log_file_test_restart")
            ->info("update installed; restarting");
        (void)app_lib::updater::restart_into("/bin/true", {});
        // Ends without running exit handlers or static destructors, so they cannot write the
        // buffered line and hide a missing flush.
        std::_Exit(4);  // the restart did not happen
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Each status tells one outcome: 0 comes from /bin/true, 3 means the log file could not be
    // opened, 4 that the restart returned.
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child did not restart into /bin/true";
    EXPECT_NE(updater_test::slurp(dir / app_lib::log_file::kFileName)
                  .find("[info] update installed; restarting"),
              std::string::npos)
        << updater_test::slurp(dir / app_lib::log_file::kFileName);
}

}  // namespace
