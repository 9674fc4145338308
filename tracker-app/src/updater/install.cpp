/*
 * Puts the contents of a release archive in the place of the application's own folder and restarts
 * into it. install_archive drives the work: it unpacks into a subfolder of the work folder, checks
 * the resulting tree, and only then touches the installation through swap_in. The work folder
 * comes from create_work_dir and sits beside the installation, so the swap can be done by renaming
 * within one parent folder. Swaps in this process are serialised by one mutex. The replaced
 * version stays at previous_dir, because the running process still uses it, until
 * clean_previous_update deletes it.
 */
#include "updater/install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "local/file_util.hpp"
#include "tracker_core/logging.hpp"
#include "tracker_core/unique_fd.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the child
// gets this process's environment.
extern char** environ;

namespace app_lib::updater {
namespace {

namespace fs = std::filesystem;
using tracker_core::err;

InstallError failure(InstallErrorKind kind, std::string detail) {
    return InstallError{kind, std::move(detail)};
}

std::string errno_text(int code) {
    return std::strerror(code);
}

// For a folder /opt/tracker this gives ".tracker.update-". create_work_dir builds names from it
// and clean_previous_update finds left-overs by it, so both must keep using this one function.
std::string work_prefix(const Installation& installation) {
    return "." + installation.dir.filename().string() + ".update-";
}

// Owns posix_spawn's file actions.
class SpawnActions {
  public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    // Not copyable, because two copies of the same file actions would both be destroyed.
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

struct ChildResult {
    int status = 0;  // as from waitpid
    std::string stderr_text;
};

// Runs `argv` (looked up on PATH) with no shell, standard input and output on /dev/null,
// and collects what it writes to standard error (the first few kilobytes).
tracker_core::Result<ChildResult, std::string> run_child(const std::vector<std::string>& argv) {
    std::array<int, 2> pipe_fds{};
    // O_CLOEXEC keeps both original pipe ends out of the started program. The copy that adddup2
    // makes on descriptor 2 does not carry the flag, so standard error stays open there.
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0)
        return err("pipe: " + errno_text(errno));
    tracker_core::UniqueFd read_end(pipe_fds[0]);
    tracker_core::UniqueFd write_end(pipe_fds[1]);

    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 2);

    // The pointers refer to the strings in `argv`, which outlive the spawn. The const_cast only
    // satisfies the C signature, and the list must end with a null pointer.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so the message below is built from `spawned`
    // and not from errno.
    const int spawned = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
    // The parent's write end must be closed before the loop below. While it is open, read never
    // reports end of file and the loop would wait for ever.
    write_end.reset();
    if (spawned != 0)
        return err("cannot start " + argv[0] + ": " + errno_text(spawned));

    ChildResult result;
    std::array<char, 4096> buffer{};
    while (true) {
        const ssize_t got = ::read(read_end.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // The limit is tested before appending, so the text can reach 4095 + 4096 = 8191 bytes.
        // Later output is still read but dropped, otherwise a talkative child would block on a
        // full pipe.
        if (result.stderr_text.size() < 4096)
            result.stderr_text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    // Waiting comes after the pipe is drained, since a child blocked on writing would never exit.
    // It also reaps the child, so that no zombie remains.
    while (::waitpid(pid, &result.status, 0) < 0) {
        if (errno != EINTR)
            return err("waitpid: " + errno_text(errno));
    }
    return result;
}

// Exit status 2 with "tar: bad file\n" on standard error becomes "tar exited with status 2 (tar:
// bad file)". Trailing line ends are cut so that the closing bracket stays on the same line.
std::string describe_exit(const ChildResult& child) {
    std::string text = WIFEXITED(child.status)
                           ? "tar exited with status " + std::to_string(WEXITSTATUS(child.status))
                           : "tar was stopped by a signal";
    std::string err_text = child.stderr_text;
    while (!err_text.empty() && (err_text.back() == '\n' || err_text.back() == '\r'))
        err_text.pop_back();
    if (!err_text.empty())
        text += " (" + err_text + ")";
    return text;
}

// A function-local static is created on first use, and C++ makes that creation thread-safe. The
// lock covers threads of this process only.
std::mutex& swap_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Whether the running program lives under `dir` (after an update in this process, the old
// folder is where the running version's files are).
bool running_from(const fs::path& dir) {
    // The kernel's link follows a renamed folder: after a swap, a program started from
    // /opt/app/bin is reported under /opt/app.old/bin.
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // weakly_canonical accepts a path that does not exist, which is the usual case for the ".old"
    // folder.
    const fs::path base = fs::weakly_canonical(dir, ec);
    // The second call overwrites `ec`, so a failed read_symlink is noticed by the empty `exe`.
    if (ec || exe.empty())
        return false;
    // Compares whole path components, not characters: /opt/app.old contains /opt/app.old/bin/x but
    // not /opt/app.older/bin/x.
    const auto [base_end, exe_at] = std::mismatch(base.begin(), base.end(), exe.begin(), exe.end());
    return base_end == base.end();
}

// Both paths must exist. On false, errno still holds the reason, and swap_locked depends on it to
// choose the fallback.
bool exchange(const fs::path& a, const fs::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// For file systems without RENAME_EXCHANGE: two renames, undone when the second fails.
tracker_core::Status<InstallError> swap_by_two_renames(const Installation& installation,
                                                       const fs::path& new_root) {
    // swap_locked has already cleared this path. Between the two renames nothing exists at
    // installation.dir, which is why the atomic exchange is tried first.
    const fs::path old = previous_dir(installation);
    if (::rename(installation.dir.c_str(), old.c_str()) != 0)
        return err(failure(InstallErrorKind::Swap, "cannot move " + installation.dir.string() +
                                                       " aside: " + errno_text(errno)));
    if (::rename(new_root.c_str(), installation.dir.c_str()) != 0) {
        // Kept before the undoing rename, which may change errno.
        const int saved = errno;
        ::rename(old.c_str(), installation.dir.c_str());
        return err(failure(InstallErrorKind::Swap, "cannot move the new version into " +
                                                       installation.dir.string() + ": " +
                                                       errno_text(saved)));
    }
    return tracker_core::ok_unit;
}

tracker_core::Status<InstallError> swap_locked(const Installation& installation,
                                               const fs::path& new_root) {
    // Expects the caller to hold swap_mutex. The test for the running program must precede
    // remove_all, which would otherwise delete the files this process is running from.
    const fs::path old = previous_dir(installation);
    if (running_from(old))
        return err(failure(InstallErrorKind::Swap,
                           "an update was already installed; it takes effect on restart"));
    std::error_code ec;
    // The old folder has to go because a rename cannot replace a non-empty directory. A path that
    // does not exist is no error here, so a first update passes.
    fs::remove_all(old, ec);
    if (ec)
        return err(failure(InstallErrorKind::Swap,
                           "cannot remove the left-over " + old.string() + ": " + ec.message()));
    if (!exchange(new_root, installation.dir)) {
        // These three codes mean that the kernel or the file system does not offer the exchange.
        // Other codes, such as EACCES, are real failures that two plain renames are not meant to
        // work around.
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
            return err(failure(InstallErrorKind::Swap, "cannot swap " + new_root.string() +
                                                           " with " + installation.dir.string() +
                                                           ": " + errno_text(errno)));
        return swap_by_two_renames(installation, new_root);
    }
    // new_root now holds the old version.
    if (::rename(new_root.c_str(), old.c_str()) != 0) {
        const int saved = errno;
        // A second exchange reverses the first, so the old version is back at installation.dir.
        // errno was saved above because this call may change it.
        exchange(new_root, installation.dir);
        return err(failure(InstallErrorKind::Swap, "cannot move the old version to " +
                                                       old.string() + ": " + errno_text(saved)));
    }
    return tracker_core::ok_unit;
}

}  // namespace

std::string InstallError::message() const {
    switch (kind) {
        case InstallErrorKind::NotInstalled:
            return "this copy cannot update itself: " + detail;
        case InstallErrorKind::NotWritable:
            return "the installation cannot be replaced by this user: " + detail;
        case InstallErrorKind::Unpack:
            return "the update archive could not be unpacked: " + detail;
        case InstallErrorKind::BadTree:
            return "the update archive does not hold an installation: " + detail;
        case InstallErrorKind::Swap:
            return "the new version could not be put in place: " + detail;
    }
    // Reached only for a value outside the enumerators. Leaving out a default case lets the
    // compiler warn when a new kind has no text.
    return "the update could not be installed: " + detail;
}

// /opt/app/bin/tracker gives dir /opt/app and executable bin/tracker. A program in /bin is refused
// by the last condition, since its installation folder would be the root directory.
InstallResult<Installation> locate_installation(const fs::path& executable) {
    const fs::path bin = executable.parent_path();
    if (!executable.is_absolute() || bin.filename() != "bin" ||
        bin.parent_path() == bin.root_path())
        return err(failure(InstallErrorKind::NotInstalled,
                           executable.string() + " is not <folder>/bin/<program>"));
    const fs::path dir = bin.parent_path();
    std::error_code ec;
    if (!fs::is_regular_file(dir / kInstallMarker, ec))
        return err(failure(
            InstallErrorKind::NotInstalled,
            dir.string() + " has no " + kInstallMarker + " (not a self-contained installation)"));
    return Installation{dir, fs::path("bin") / executable.filename()};
}

// The link holds the resolved path, so a start through a symbolic link still finds the real
// folder. After a swap in this process it leads into "<dir>.old", so the Installation has to be
// obtained beforehand.
InstallResult<Installation> locate_running_installation() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return err(
            failure(InstallErrorKind::NotInstalled, "cannot read /proc/self/exe: " + ec.message()));
    return locate_installation(exe);
}

fs::path previous_dir(const Installation& installation) {
    // `+=` extends the last name, giving /opt/app.old, whereas `/=` would give a path inside the
    // installation.
    fs::path old = installation.dir;
    old += ".old";
    return old;
}

InstallResult<fs::path> create_work_dir(const Installation& installation) {
    const fs::path parent = installation.dir.parent_path();
    // Creating and renaming entries needs write and search permission on the parent folder.
    // AT_EACCESS tests the effective user, as the later file operations do.
    if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return err(failure(InstallErrorKind::NotWritable,
                           parent.string() + " is not writable (" + errno_text(errno) + ")"));
    std::string pattern = (parent / (work_prefix(installation) + "XXXXXX")).string();
    // mkdtemp replaces the X characters in place, so `pattern` must be a writable string and holds
    // the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        const int saved = errno;
        // Permission problems and a read-only file system tell the user that this installation
        // cannot be replaced. Anything else, such as a full disk, counts as a failed unpacking.
        const auto kind = saved == EACCES || saved == EPERM || saved == EROFS
                              ? InstallErrorKind::NotWritable
                              : InstallErrorKind::Unpack;
        return err(failure(
            kind, "cannot create a folder in " + parent.string() + " (" + errno_text(saved) + ")"));
    }
    return fs::path(pattern);
}

InstallResult<fs::path> unpack_archive(const fs::path& archive, const fs::path& into) {
    // Each argument reaches tar as it stands, so spaces in a path need no quoting. With
    // --no-same-owner the files belong to the user running the update, even for root, and not to
    // the owner recorded in the archive.
    auto child = run_child(
        {"tar", "-x", "-z", "--no-same-owner", "-f", archive.string(), "-C", into.string()});
    if (!child)
        return err(failure(InstallErrorKind::Unpack, child.error()));
    if (!WIFEXITED(child->status) || WEXITSTATUS(child->status) != 0)
        return err(failure(InstallErrorKind::Unpack, describe_exit(*child)));
    std::error_code ec;
    std::vector<fs::path> entries;
    // If the folder cannot be opened, the iterator equals the end, the loop does nothing and `ec`
    // reports it below.
    for (const auto& entry : fs::directory_iterator(into, ec))
        entries.push_back(entry.path());
    if (ec)
        return err(failure(InstallErrorKind::Unpack, into.string() + ": " + ec.message()));
    // `into` must be empty beforehand, since anything left there counts as an entry.
    // symlink_status does not follow links, so a link to a folder is refused. The size test comes
    // first because front() needs an element.
    if (entries.size() != 1 || !fs::is_directory(fs::symlink_status(entries.front(), ec)))
        return err(failure(InstallErrorKind::BadTree, "it must hold exactly one top-level folder"));
    return entries.front();
}

// Links are not followed here either: a symbolic link in place of the marker or the program fails
// the check. `executable` is the relative path from the current installation, so the new version
// must keep the same program name.
tracker_core::Status<InstallError> check_tree(const fs::path& root, const fs::path& executable) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(root / kInstallMarker, ec)))
        return err(failure(InstallErrorKind::BadTree, std::string("no ") + kInstallMarker));
    const auto status = fs::symlink_status(root / executable, ec);
    if (!fs::is_regular_file(status))
        return err(failure(InstallErrorKind::BadTree, "no " + executable.string()));
    if ((status.permissions() & fs::perms::owner_exec) == fs::perms::none)
        return err(failure(InstallErrorKind::BadTree, executable.string() + " is not executable"));
    return tracker_core::ok_unit;
}

tracker_core::Status<InstallError> swap_in(const Installation& installation,
                                           const fs::path& new_root) {
    // Held for the whole swap, so a second thread sees either no update or a finished one, which
    // running_from then detects.
    std::lock_guard lock(swap_mutex());
    return swap_locked(installation, new_root);
}

tracker_core::Status<InstallError> install_archive(const Installation& installation,
                                                   const fs::path& work, const fs::path& archive) {
    // A folder of its own, because unpack_archive counts top-level entries and must not see
    // whatever else `work` holds.
    const fs::path unpacked = work / "unpacked";
    std::error_code ec;
    fs::create_directory(unpacked, ec);
    if (ec)
        return err(failure(InstallErrorKind::Unpack, unpacked.string() + ": " + ec.message()));
    QUORVEL_TRY(root, unpack_archive(archive, unpacked));
    QUORVEL_TRY(checked, check_tree(root, installation.executable));
    (void)checked;
    return swap_in(installation, root);
}

void remove_tree(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Meant for the restarted program: in the process that did the swap, "<dir>.old" holds its own
// files. Run it before create_work_dir, whose new folder has the same prefix and would be deleted
// too.
void clean_previous_update(const Installation& installation) {
    remove_tree(previous_dir(installation));
    const std::string prefix = work_prefix(installation);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(installation.dir.parent_path(), ec)) {
        if (entry.path().filename().string().starts_with(prefix))
            remove_tree(entry.path());
    }
}

// The swap keeps the folder's name, so after it the same path leads to the new version.
fs::path program_path(const Installation& installation) {
    return installation.dir / installation.executable;
}

// argv[0] is the program's path, followed by `args`. A successful execv never returns and runs no
// destructors, so whatever must be saved has to be written before it.
std::string restart_into(const fs::path& program, const std::vector<std::string>& args) {
    const std::string path = program.string();
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // The log file's last lines ("update installed; restarting") would die in its buffer.
    tracker_core::flush_all_loggers();
    ::execv(path.c_str(), argv.data());
    // Reached only when execv failed; the process then goes on running unchanged.
    return "cannot start " + path + ": " + errno_text(errno);
}

}  // namespace app_lib::updater
