#include "local/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "local/data_dir.hpp"
#include "local/file_util.hpp"

namespace app_lib::autostart {
namespace {

using tracker_core::err;

std::string os_error(int code) {
    return std::error_code(code, std::system_category()).message();
}

std::string failure(std::string_view what, const std::filesystem::path& path, int code) {
    return std::string(what) + " " + path.string() + " (" + os_error(code) + ")";
}

}  // namespace

tracker_core::Result<std::filesystem::path, std::string> entry_path() {
    auto home = data_dir::config_home();
    if (!home)
        return err(std::string("no data dir"));
    return *home / "autostart" / (std::string(data_dir::kBundleId) + ".desktop");
}

tracker_core::Result<std::filesystem::path, std::string> current_executable() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return err("cannot find the running executable (" + ec.message() + ")");
    return exe;
}

namespace {

// The characters after which the Desktop Entry rules want an argument quoted, and control
// characters, which no plain argument may hold.
bool needs_quotes(std::string_view arg) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    if (arg.empty())
        return true;
    for (const char c : arg) {
        if (reserved.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20 ||
            c == 0x7f)
            return true;
    }
    return false;
}

}  // namespace

std::string quote_exec_arg(std::string_view arg) {
    // A plain argument stays bare: launchers that split the Exec line on spaces without
    // reading quotes (the generic xdg-open among them) would take the quotes as part of the
    // program's name. Otherwise, inside quotes, `"`, '`', '$' and '\' take a backslash. '%' is
    // doubled either way so it is not a field code. The value as a whole is then a string
    // value, whose own escapes double every backslash and spell out control characters.
    const bool quote = needs_quotes(arg);
    std::string quoted;
    for (char c : arg) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    std::string escaped = quote ? "\"" : "";
    for (char c : quoted) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\r':
                escaped += "\\r";
                break;
            default:
                escaped += c;
        }
    }
    return quote ? escaped + "\"" : escaped;
}

std::string desktop_entry(const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=Quorvel App\n"
           "Exec=" +
           quote_exec_arg(executable.string()) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

tracker_core::Status<std::string> enable(const std::filesystem::path& entry,
                                         const std::filesystem::path& executable) {
    std::error_code ec;
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec)
        return err(failure("could not create", entry.parent_path(), ec.value()));
    // Written beside the entry and renamed over it, so a session starting meanwhile reads
    // either the old entry or the new one.
    auto temp = entry;
    temp += ".tmp." + std::to_string(::getpid());
    const file_util::ReplaceOptions options{0644, file_util::Permissions::umasked, std::nullopt};
    if (auto written =
            file_util::replace_file_atomically(entry, desktop_entry(executable), temp, options);
        !written) {
        return err(failure("could not write", written.error().path, written.error().code));
    }
    return tracker_core::ok_unit;
}

tracker_core::Status<std::string> disable(const std::filesystem::path& entry) {
    if (::unlink(entry.c_str()) != 0) {
        const int code = errno;
        if (code != ENOENT)
            return err(failure("could not remove", entry, code));
    }
    return tracker_core::ok_unit;
}

tracker_core::Status<std::string> set_enabled(bool on, const std::filesystem::path& entry,
                                              const std::filesystem::path& executable) {
    return on ? enable(entry, executable) : disable(entry);
}

}  // namespace app_lib::autostart
