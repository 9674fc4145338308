#pragma once

#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tracker_core/result.hpp"

// The application's log file: every log line also goes to a size-capped, rotating file in
// the per-user state folder, so that what happened is still there after a run started from
// the menu or at login. The folder is owner-only (0700), each file is 0600.
namespace app_lib::log_file {

inline constexpr const char* kFileName = "quorvel.log";

// How big the files get and how many are kept: the current file plus `rotated` older ones
// (quorvel.1.log is the newest of those).
struct Limits {
    std::size_t max_bytes = 2 * 1024 * 1024;
    std::size_t rotated = 4;
};

// Date and time (local, with the offset), target, level, message.
inline constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e %z] [%n] [%l] %v";

// $XDG_STATE_HOME/quorvel when XDG_STATE_HOME is an absolute path, else
// $HOME/.local/state/quorvel; absent when neither can be formed.
std::optional<std::filesystem::path> default_dir();

// Creates `dir` (owner-only; an existing folder is made owner-only too) and opens the
// rotating log file in it. The error names the path and the operating system's reason.
tracker_core::Result<std::shared_ptr<spdlog::sinks::sink>, std::string> open(
    const std::filesystem::path& dir, Limits limits = {});

}  // namespace app_lib::log_file
