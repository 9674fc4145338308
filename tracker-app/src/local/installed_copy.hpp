#pragma once

#include <filesystem>
#include <optional>

// A copy of the application installed into a prefix together with its desktop integration,
// as the Debian package puts it: <prefix>/bin/quorvel-app beside
// <prefix>/share/applications/com.quorvel.app.desktop. Such a copy is the system's: its
// desktop entry and icons come with it, and only the package manager updates it. A build
// folder or a self-updating folder from the release archive has no such entry.
namespace app_lib::installed_copy {

// The installed desktop entry that belongs to `executable` (an absolute path), when
// `executable` is such a copy; nothing otherwise.
std::optional<std::filesystem::path> system_desktop_entry(const std::filesystem::path& executable);

// The same for the running program (/proc/self/exe).
std::optional<std::filesystem::path> running_system_desktop_entry();

}  // namespace app_lib::installed_copy
