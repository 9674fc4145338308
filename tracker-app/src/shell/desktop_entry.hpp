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

// Writes or updates <data home>/applications/com.quorvel.app.desktop for the running
// executable and makes it the scheme's default handler in <config home>/mimeapps.list.
tracker_core::Status<std::string> register_url_scheme();

}  // namespace app_lib::shell
