#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tracker_core/result.hpp"

namespace app_lib::shell {

// The desktop entry that makes the application the handler of its URL scheme.
inline constexpr std::string_view kDesktopEntryName = "com.quorvel.app.desktop";
inline constexpr std::string_view kSchemeMimeType = "x-scheme-handler/com.quorvel.app";

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; absent when neither.
std::optional<std::filesystem::path> xdg_data_home();
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; absent when neither.
std::optional<std::filesystem::path> xdg_config_home();

// One Exec argument, double-quoted and escaped so that a desktop-entry reader gets `arg`
// back ('%' doubled so it is not taken for a field code); the same as
// autostart::quote_exec_arg.
std::string quote_exec_argument(std::string_view arg);

// The text of the entry that starts `executable` with the opened URL (%u) and declares the
// scheme's MIME type.
std::string scheme_handler_entry(const std::filesystem::path& executable);

// `mimeapps` (the text of a mimeapps.list, possibly empty) with the entry set as the
// scheme's default under [Default Applications]; every other line is kept as it was.
std::string with_default_handler(std::string_view mimeapps);

// Writes `text` to `path` through a temporary file renamed over it; a file that already
// holds `text` is left alone. The error names the path and the operating system's reason.
tracker_core::Status<std::string> replace_file(const std::filesystem::path& path,
                                               std::string_view text);

// Whether `text` is an entry as scheme_handler_entry writes it, for any executable.
bool is_own_scheme_entry(std::string_view text);

// Makes com.quorvel.app.desktop the scheme's default handler in <config home>/mimeapps.list.
// For an installed copy (`system_entry`, see installed_copy) the system's entry serves: an
// entry of this application's making in <data home>/applications, which would hide it, is
// removed. Otherwise that per-user entry is written (or updated) for `executable`. Returns
// the entry that serves the scheme.
tracker_core::Result<std::filesystem::path, std::string> register_url_scheme_for(
    const std::filesystem::path& executable,
    const std::optional<std::filesystem::path>& system_entry);

// register_url_scheme_for the running executable.
tracker_core::Result<std::filesystem::path, std::string> register_url_scheme();

}  // namespace app_lib::shell
