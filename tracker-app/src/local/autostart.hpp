#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tracker_core/result.hpp"

namespace app_lib::autostart {

// The login autostart entry: <config home>/autostart/com.quorvel.app.desktop, or the text
// "no data dir" when no config home can be formed.
tracker_core::Result<std::filesystem::path, std::string> entry_path();

// The path of the running executable, or the operating system's text.
tracker_core::Result<std::filesystem::path, std::string> current_executable();

// One Exec argument, double-quoted and escaped so a desktop-entry reader gets `arg` back.
std::string quote_exec_arg(std::string_view arg);

// The text of the autostart entry that starts `executable` with no arguments.
std::string desktop_entry(const std::filesystem::path& executable);

// Writes (replacing) the entry so that `executable` starts at login.
tracker_core::Status<std::string> enable(const std::filesystem::path& entry,
                                         const std::filesystem::path& executable);

// Removes the entry; an entry that is not there is not an error.
tracker_core::Status<std::string> disable(const std::filesystem::path& entry);

// enable or disable by `on`.
tracker_core::Status<std::string> set_enabled(bool on, const std::filesystem::path& entry,
                                              const std::filesystem::path& executable);

}  // namespace app_lib::autostart
