#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tracker_core/result.hpp"

// Replacing the installed application folder with the one in a release archive.
//
// An installation is a self-contained folder holding "bin/<executable>" and the marker
// file "quorvel-app.install" (placed there by the release archive). The archive holds one
// top-level folder of the same shape. It is unpacked into a work folder beside the
// installation, checked, and swapped in by renaming; the previous folder stays at
// "<folder>.old" until the new version has started and calls clean_previous_update.
namespace app_lib::updater {

inline constexpr const char* kInstallMarker = "quorvel-app.install";

struct Installation {
    std::filesystem::path dir;         // the installed application folder
    std::filesystem::path executable;  // relative to `dir`, e.g. "bin/quorvel-app"
};

enum class InstallErrorKind { NotInstalled, NotWritable, Unpack, BadTree, Swap };

struct InstallError {
    InstallErrorKind kind = InstallErrorKind::Unpack;
    std::string detail;  // names the path and the reason

    std::string message() const;
};

template <typename T>
using InstallResult = tracker_core::Result<T, InstallError>;

// The installation that holds `executable` (an absolute path "<dir>/bin/<name>"); fails
// unless <dir> carries the marker, so that a copy installed elsewhere (for instance by the
// system's package manager) is never replaced.
InstallResult<Installation> locate_installation(const std::filesystem::path& executable);
// The same for the running program (/proc/self/exe).
InstallResult<Installation> locate_running_installation();

// "<dir>.old": where the previous version waits until the new one has started.
std::filesystem::path previous_dir(const Installation& installation);

// A new, empty work folder ".<name>.update-XXXXXX" beside the installation. NotWritable when
// the folder that holds the installation cannot be written by this user.
InstallResult<std::filesystem::path> create_work_dir(const Installation& installation);

// Unpacks a .tar.gz into `into` (an empty folder) with tar and returns its one top-level
// folder.
InstallResult<std::filesystem::path> unpack_archive(const std::filesystem::path& archive,
                                                    const std::filesystem::path& into);

// The unpacked tree holds the marker and the executable (a regular file the owner may run).
tracker_core::Status<InstallError> check_tree(const std::filesystem::path& root,
                                              const std::filesystem::path& executable);

// Swaps `new_root` (beside the installation) in: an atomic exchange of the two folders, then
// the old one moved to "<dir>.old". Any failure puts the old folder back where it was. Refused
// while "<dir>.old" holds the running program (an update already installed, not yet
// restarted), whose files must stay until it exits.
tracker_core::Status<InstallError> swap_in(const Installation& installation,
                                           const std::filesystem::path& new_root);

// unpack_archive into `work`, check_tree, swap_in.
tracker_core::Status<InstallError> install_archive(const Installation& installation,
                                                   const std::filesystem::path& work,
                                                   const std::filesystem::path& archive);

// Removes a folder tree, ignoring failures.
void remove_tree(const std::filesystem::path& dir);

// At start-up: removes "<dir>.old" and left-over work folders of an interrupted update.
void clean_previous_update(const Installation& installation);

// The installed executable: <dir>/<executable>.
std::filesystem::path program_path(const Installation& installation);

// Replaces this process with `program`, passing `args` after argv[0]. Returns only on
// failure, with the reason.
std::string restart_into(const std::filesystem::path& program,
                         const std::vector<std::string>& args);

}  // namespace app_lib::updater
