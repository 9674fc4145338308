#include "local/file_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "tracker_core/unique_fd.hpp"

namespace app_lib::file_util {
namespace {

namespace fs = std::filesystem;

bool is_set(const char* value) {
    return value != nullptr && *value != '\0';
}

}  // namespace

int write_file(const fs::path& path, std::string_view content, int extra_flags, mode_t mode,
               Permissions permissions) {
    const bool exact = permissions == Permissions::exact;
    tracker_core::UniqueFd fd(::open(path.c_str(),
                                     O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | extra_flags,
                                     exact ? mode_t{0600} : mode));
    if (fd.get() < 0)
        return errno;
    // A file that was already there keeps its mode through O_TRUNC.
    if (exact && ::fchmod(fd.get(), mode) != 0)
        return errno;
    while (!content.empty()) {
        const ssize_t n = ::write(fd.get(), content.data(), content.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0)
        return errno;
    if (::close(fd.release()) != 0)
        return errno;
    return 0;
}

void sync_folder(const fs::path& folder) {
    tracker_core::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0)
        ::fsync(fd.get());
}

tracker_core::Status<FileError> replace_file_atomically(const fs::path& target,
                                                        std::string_view content,
                                                        const fs::path& temp_path,
                                                        const ReplaceOptions& options) {
    std::error_code ignored;
    if (int code = write_file(temp_path, content, O_TRUNC, options.mode, options.permissions);
        code != 0) {
        fs::remove(temp_path, ignored);
        return tracker_core::err(FileError{temp_path, code});
    }
    if (::rename(temp_path.c_str(), target.c_str()) != 0) {
        const int code = errno;
        fs::remove(temp_path, ignored);
        return tracker_core::err(FileError{target, code});
    }
    if (options.sync_folder)
        sync_folder(*options.sync_folder);
    return tracker_core::ok_unit;
}

std::optional<fs::path> xdg_base_dir(const char* variable, const char* home_fallback) {
    if (const char* value = std::getenv(variable); is_set(value) && fs::path(value).is_absolute())
        return fs::path(value);
    const char* home = std::getenv("HOME");
    if (!is_set(home))
        return std::nullopt;
    return fs::path(home) / home_fallback;
}

}  // namespace app_lib::file_util
