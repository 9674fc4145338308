#include "local/log_file.hpp"

#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "local/data_dir.hpp"
#include "local/file_util.hpp"

namespace app_lib::log_file {
namespace {

using tracker_core::err;

std::string failure(std::string_view what, const std::filesystem::path& path, int code) {
    return std::string(what) + " " + path.string() + " (" +
           std::error_code(code, std::system_category()).message() + ")";
}

// Every file the sink opens (the first one and each one after a rotation) is created 0600
// before the sink's own fopen can create it with the umask's mode; an older file is narrowed
// to 0600 once it is open.
spdlog::file_event_handlers private_files() {
    spdlog::file_event_handlers handlers;
    handlers.before_open = [](const spdlog::filename_t& name) {
        const int fd =
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0)
            ::close(fd);
    };
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
        if (file != nullptr)
            ::fchmod(::fileno(file), 0600);
    };
    return handlers;
}

}  // namespace

std::optional<std::filesystem::path> default_dir() {
    auto state = file_util::xdg_base_dir("XDG_STATE_HOME", ".local/state");
    if (!state)
        return std::nullopt;
    return *state / "quorvel";
}

tracker_core::Result<std::shared_ptr<spdlog::sinks::sink>, std::string> open(
    const std::filesystem::path& dir, Limits limits) {
    if (auto created = data_dir::create_private(dir); !created)
        return err("could not create " + dir.string() + " (" + created.error() + ")");
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0)
        return err(failure("could not read", dir, errno));
    if (!S_ISDIR(info.st_mode))
        return err(failure("could not use", dir, ENOTDIR));
    if ((info.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return err(failure("could not make owner-only", dir, errno));
    try {
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (dir / kFileName).string(), limits.max_bytes, limits.rotated, false, private_files());
        sink->set_pattern(kPattern);
        return std::shared_ptr<spdlog::sinks::sink>(std::move(sink));
    } catch (const spdlog::spdlog_ex& error) {
        return err("could not open " + (dir / kFileName).string() + " (" + error.what() + ")");
    }
}

}  // namespace app_lib::log_file
