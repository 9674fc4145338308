#include "shell/desktop_entry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "local/autostart.hpp"
#include "local/file_util.hpp"
#include "local/installed_copy.hpp"

namespace app_lib::shell {
namespace {

namespace fs = std::filesystem;
using tracker_core::err;

constexpr std::string_view kDefaultsSection = "[Default Applications]";

std::string failure(std::string_view what, const fs::path& path, int code) {
    return std::string(what) + " " + path.string() + " (" +
           std::error_code(code, std::system_category()).message() + ")";
}

// The whole file, nothing when it does not exist; the error is errno.
tracker_core::Result<std::optional<std::string>, int> read_if_present(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int code = errno;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec)))
            return std::optional<std::string>();
        return err(code != 0 ? code : EIO);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return std::optional<std::string>(text.str());
}

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool is_header(std::string_view line) {
    return !line.empty() && line.front() == '[';
}

bool is_scheme_key(std::string_view line) {
    const auto eq = line.find('=');
    return eq != std::string_view::npos && trim(line.substr(0, eq)) == kSchemeMimeType;
}

// `text` with its Exec line cut down to "Exec=", when it has one that passes the opened URL.
std::optional<std::string> without_exec_path(std::string_view text) {
    std::string out;
    bool found = false;
    for (std::string_view line : split_lines(text)) {
        if (line.rfind("Exec=", 0) == 0) {
            if (found || line.size() < 8 || line.substr(line.size() - 3) != " %u")
                return std::nullopt;
            found = true;
            line = "Exec=";
        }
        out += std::string(line) + "\n";
    }
    if (!found)
        return std::nullopt;
    return out;
}

// Removes the per-user entry when it is one this application wrote (for any copy of it);
// an entry the user made or changed is theirs and stays.
tracker_core::Status<std::string> remove_own_entry(const fs::path& entry) {
    auto current = read_if_present(entry);
    if (!current)
        return err(failure("could not read", entry, current.error()));
    if (!*current || !is_own_scheme_entry(**current))
        return tracker_core::ok_unit;
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT)
        return err(failure("could not remove", entry, errno));
    return tracker_core::ok_unit;
}

}  // namespace

bool is_own_scheme_entry(std::string_view text) {
    static const auto own = without_exec_path(scheme_handler_entry("quorvel-app"));
    const auto given = without_exec_path(text);
    return given && given == own;
}

std::optional<fs::path> xdg_data_home() {
    return file_util::xdg_base_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> xdg_config_home() {
    return file_util::xdg_base_dir("XDG_CONFIG_HOME", ".config");
}

std::string quote_exec_argument(std::string_view arg) {
    return autostart::quote_exec_arg(arg);
}

std::string scheme_handler_entry(const fs::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=Quorvel App\n"
           "Exec=" +
           quote_exec_argument(executable.string()) +
           " %u\n"
           "Terminal=false\n"
           "MimeType=" +
           std::string(kSchemeMimeType) + ";\n";
}

std::string with_default_handler(std::string_view mimeapps) {
    const std::string wanted = std::string(kSchemeMimeType) + "=" + std::string(kDesktopEntryName);
    std::vector<std::string> out;
    bool in_defaults = false;
    bool in_first_defaults = false;
    bool placed = false;
    std::optional<std::size_t> insert_at;  // after the last entry of the first defaults section
    for (std::string_view line : split_lines(mimeapps)) {
        const std::string_view text = trim(line);
        if (is_header(text)) {
            in_defaults = text == kDefaultsSection;
            in_first_defaults = in_defaults && !insert_at;
            out.emplace_back(line);
            if (in_first_defaults)
                insert_at = out.size();
            continue;
        }
        if (in_defaults && is_scheme_key(text)) {
            // Replaced in place; a repeated key would be ambiguous and is dropped.
            if (!placed)
                out.push_back(wanted);
            placed = true;
            continue;
        }
        out.emplace_back(line);
        if (in_first_defaults && !text.empty())
            insert_at = out.size();
    }
    if (!placed) {
        if (insert_at) {
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(*insert_at), wanted);
        } else {
            if (!out.empty() && !trim(out.back()).empty())
                out.emplace_back();
            out.emplace_back(kDefaultsSection);
            out.push_back(wanted);
        }
    }
    std::string text;
    for (const auto& line : out)
        text += line + "\n";
    return text;
}

tracker_core::Status<std::string> replace_file(const fs::path& path, std::string_view text) {
    // A linked file (a managed dotfile) is replaced where it lives, so the link stays.
    std::error_code ec;
    const bool linked = fs::is_symlink(fs::symlink_status(path, ec));
    const fs::path target = linked ? fs::weakly_canonical(path, ec) : path;
    if (linked && ec)
        return err(failure("could not resolve", path, ec.value()));
    auto current = read_if_present(target);
    if (!current)
        return err(failure("could not read", target, current.error()));
    if (*current && **current == text)
        return tracker_core::ok_unit;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
        return err(failure("could not create", target.parent_path(), ec.value()));
    // Written beside the file and renamed over it, so a reader sees the old text or the new.
    // The replacement keeps the permissions of the file it replaces.
    struct stat info {};
    const mode_t mode = ::stat(target.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0644;
    auto temp = target;
    temp += ".tmp." + std::to_string(::getpid());
    const file_util::ReplaceOptions options{mode, file_util::Permissions::exact, std::nullopt};
    if (auto written = file_util::replace_file_atomically(target, text, temp, options); !written)
        return err(failure("could not write", written.error().path, written.error().code));
    return tracker_core::ok_unit;
}

tracker_core::Result<fs::path, std::string> register_url_scheme_for(
    const fs::path& executable, const std::optional<fs::path>& system_entry) {
    const auto data_home = xdg_data_home();
    const auto config_home = xdg_config_home();
    if (!data_home || !config_home)
        return err(std::string("no home folder to register the URL scheme in"));

    // An installed copy is served by the system's entry, which one written here for another
    // copy (a build run earlier) would hide.
    const fs::path user_entry = *data_home / "applications" / kDesktopEntryName;
    if (system_entry) {
        if (auto removed = remove_own_entry(user_entry); !removed)
            return err(std::move(removed).error());
    } else if (auto written = replace_file(user_entry, scheme_handler_entry(executable));
               !written) {
        return err(std::move(written).error());
    }

    const fs::path list = *config_home / "mimeapps.list";
    auto current = read_if_present(list);
    if (!current)
        return err(failure("could not read", list, current.error()));
    if (auto written = replace_file(list, with_default_handler(current->value_or(""))); !written) {
        return err(std::move(written).error());
    }
    return system_entry.value_or(user_entry);
}

tracker_core::Result<fs::path, std::string> register_url_scheme() {
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return err("cannot find the running executable (" + ec.message() + ")");
    return register_url_scheme_for(executable, installed_copy::system_desktop_entry(executable));
}

}  // namespace app_lib::shell
