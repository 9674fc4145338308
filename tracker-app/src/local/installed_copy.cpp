#include "local/installed_copy.hpp"

#include <system_error>

#include "local/data_dir.hpp"

namespace app_lib::installed_copy {

namespace fs = std::filesystem;

std::optional<fs::path> system_desktop_entry(const fs::path& executable) {
    const fs::path bin = executable.parent_path();
    if (bin.filename() != "bin")
        return std::nullopt;
    const fs::path entry = bin.parent_path() / "share" / "applications" /
                           (std::string(data_dir::kBundleId) + ".desktop");
    std::error_code ec;
    if (!fs::is_regular_file(entry, ec))
        return std::nullopt;
    return entry;
}

std::optional<fs::path> running_system_desktop_entry() {
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::nullopt;
    return system_desktop_entry(executable);
}

}  // namespace app_lib::installed_copy
