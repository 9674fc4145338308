#include "local/data_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "local/file_util.hpp"

namespace app_lib::data_dir {
namespace {

std::string os_error(int code) {
    return std::error_code(code, std::system_category()).message();
}

// A folder that was already there (made by an older build, a restored backup or a
// default umask) keeps the queue and the settings: it is made owner-only too.
tracker_core::Status<std::string> tighten(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return tracker_core::err(os_error(errno));
    if ((st.st_mode & 0777u) == 0700u)
        return tracker_core::ok_unit;
    if (::chmod(dir.c_str(), 0700) != 0)
        return tracker_core::err(os_error(errno));
    return tracker_core::ok_unit;
}

}  // namespace

std::optional<std::filesystem::path> config_home() {
    return file_util::xdg_base_dir("XDG_CONFIG_HOME", ".config");
}

tracker_core::Result<std::filesystem::path, std::string> path() {
    auto home = config_home();
    if (!home)
        return tracker_core::err(std::string("no data dir"));
    return *home / kBundleId;
}

tracker_core::Status<std::string> create_private(const std::filesystem::path& dir) {
    std::filesystem::path current;
    for (const auto& part : dir) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        return tracker_core::err(os_error(errno));
    }
    // EEXIST also covers a file in the way; only a directory will do.
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        return tracker_core::err(os_error(ec ? ec.value() : ENOTDIR));
    }
    return tighten(dir);
}

tracker_core::Result<std::filesystem::path, std::string> ensure() {
    QUORVEL_TRY(dir, path());
    if (!create_private(dir))
        return tracker_core::err(std::string("failed to create app data dir"));
    return dir;
}

}  // namespace app_lib::data_dir
