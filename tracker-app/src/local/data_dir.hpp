#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tracker_core/result.hpp"

namespace app_lib::data_dir {

// The bundle identifier, which names the application's directory.
inline constexpr const char* kBundleId = "com.quorvel.app";

// The per-user configuration directory: $XDG_CONFIG_HOME when it is set to an absolute
// path, else $HOME/.config; absent when neither can be formed.
std::optional<std::filesystem::path> config_home();

// The application's data directory (config home joined with the bundle identifier), or
// the text "no data dir".
tracker_core::Result<std::filesystem::path, std::string> path();

// Creates `dir` and any missing ancestors; the ones created here are owner-only (0700),
// and `dir` itself is made owner-only when it was already there with other modes.
// The error is the operating system's text.
tracker_core::Status<std::string> create_private(const std::filesystem::path& dir);

// Resolves and creates the data directory: "no data dir" when it cannot be formed,
// "failed to create app data dir" when it cannot be created.
tracker_core::Result<std::filesystem::path, std::string> ensure();

}  // namespace app_lib::data_dir
