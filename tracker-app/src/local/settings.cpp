#include "local/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "local/autostart.hpp"
#include "local/data_dir.hpp"
#include "local/file_util.hpp"
#include "tracker_core/logging.hpp"
#include "tracker_core/text.hpp"
#include "tracker_core/unique_fd.hpp"

namespace app_lib::settings {
namespace {

using nlohmann::json;
using tracker_core::err;
namespace fs = std::filesystem;

constexpr const char* kFileName = "settings.json";

std::shared_ptr<spdlog::logger> log() {
    return tracker_core::logger("app_lib::settings");
}

// The error of read_bytes for a path that is not a regular file (a FIFO, a device, a
// socket): never an errno.
constexpr int kNotRegularFile = -1;

std::string os_error(int code) {
    if (code == kNotRegularFile)
        return "not a regular file";
    return std::error_code(code, std::system_category()).message();
}

// Serialises every save of this process.
std::mutex& save_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Numbers the saves of this process, for distinct temporary file names.
std::atomic<std::uint64_t> save_counter{0};

// The whole file's bytes; the error is errno, or kNotRegularFile. Opened without blocking
// and refused unless it is a regular file, so a FIFO or a device in its place never makes
// the caller wait for a writer or read for ever.
tracker_core::Result<std::string, int> read_bytes(const fs::path& path) {
    tracker_core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return err(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return err(errno);
    if (!S_ISREG(info.st_mode))
        return err(kNotRegularFile);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return err(errno);
        if (n == 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// A non-negative integer that fits 32 bits; a value built in code may hold it as signed.
std::optional<std::uint32_t> as_u32(const json& value) {
    std::uint64_t n = 0;
    if (value.is_number_unsigned()) {
        n = value.get<std::uint64_t>();
    } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        n = static_cast<std::uint64_t>(value.get<std::int64_t>());
    } else {
        return std::nullopt;
    }
    if (n > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

tracker_core::Result<std::uint32_t, std::string> read_u32(const json& object, const char* key) {
    if (auto n = as_u32(object.at(key)))
        return *n;
    return err("\"" + std::string(key) + "\" must be an unsigned 32-bit integer");
}

tracker_core::Result<std::vector<std::string>, std::string> read_apps(const json& value) {
    const std::string wrong = "\"excluded_apps\" must be an array of strings";
    if (!value.is_array())
        return err(wrong);
    std::vector<std::string> apps;
    for (const auto& item : value) {
        if (!item.is_string())
            return err(wrong);
        apps.push_back(item.get<std::string>());
    }
    return apps;
}

// Parses the text, noting the first key that the top-level object repeats (the parser
// itself would silently keep the last one).
tracker_core::Result<json, std::string> parse_strict(const std::string& text) {
    std::set<std::string> keys;
    std::optional<std::string> repeated;
    auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 && !repeated &&
            !keys.insert(parsed.get<std::string>()).second) {
            repeated = parsed.get<std::string>();
        }
        return true;
    };
    try {
        json value = json::parse(text, watch);
        if (repeated)
            return err("duplicate key \"" + *repeated + "\"");
        return value;
    } catch (const json::exception& e) {
        // Not only syntax: a number too large for a double is an out_of_range error.
        return err(std::string(e.what()));
    }
}

void keep_unusable_copy(const fs::path& file) {
    const fs::path copy = unreadable_path(file);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(copy, ec))) {
        log()->info(
            "settings.json still cannot be used; {} already holds the original, so it is left "
            "as it is",
            copy.string());
        return;
    }
    // The bytes are copied as they are, whatever made them unusable.
    auto copied = [&]() -> tracker_core::Status<std::string> {
        auto bytes = read_bytes(file);
        if (!bytes)
            return err(os_error(bytes.error()));
        if (int code =
                file_util::write_file(copy, *bytes, O_EXCL, 0600, file_util::Permissions::exact);
            code != 0)
            return err(os_error(code));
        return tracker_core::ok_unit;
    }();
    if (copied) {
        log()->warn(
            "settings.json could not be used; the original was copied to {} before this save "
            "replaced it",
            copy.string());
    } else {
        log()->error(
            "settings.json could not be used and could not be copied to {} ({}); this save is "
            "about to replace it and the original will be lost",
            copy.string(), copied.error());
    }
}

}  // namespace

nlohmann::ordered_json to_json(const Settings& settings) {
    nlohmann::ordered_json out;
    out["idle_threshold_minutes"] = settings.idle_threshold_minutes;
    out["launch_at_login"] = settings.launch_at_login;
    out["excluded_apps"] = settings.excluded_apps;
    out["settings_version"] = settings.settings_version;
    // Written only when on, so that the file of a user who never turns it on stays as before.
    if (settings.blur_screenshots)
        out["blur_screenshots"] = true;
    return out;
}

tracker_core::Result<Settings, std::string> from_json(const json& value) {
    if (!value.is_object())
        return err(std::string("expected a JSON object"));
    for (const char* key : {"idle_threshold_minutes", "launch_at_login"}) {
        if (!value.contains(key))
            return err("missing key \"" + std::string(key) + "\"");
    }
    Settings settings;
    QUORVEL_TRY(threshold, read_u32(value, "idle_threshold_minutes"));
    settings.idle_threshold_minutes = threshold;
    if (!value.at("launch_at_login").is_boolean()) {
        return err(std::string("\"launch_at_login\" must be a boolean"));
    }
    settings.launch_at_login = value.at("launch_at_login").get<bool>();
    settings.excluded_apps.clear();
    if (value.contains("excluded_apps")) {
        QUORVEL_TRY(apps, read_apps(value.at("excluded_apps")));
        settings.excluded_apps = std::move(apps);
    }
    settings.settings_version = 0;
    if (value.contains("settings_version")) {
        QUORVEL_TRY(version, read_u32(value, "settings_version"));
        settings.settings_version = version;
    }
    if (value.contains("blur_screenshots")) {
        if (!value.at("blur_screenshots").is_boolean())
            return err(std::string("\"blur_screenshots\" must be a boolean"));
        settings.blur_screenshots = value.at("blur_screenshots").get<bool>();
    }
    return settings;
}

ReadResult read_text(const fs::path& file) {
    auto bytes = read_bytes(file);
    if (!bytes)
        return err(ReadError{bytes.error() == ENOENT, os_error(bytes.error())});
    if (!tracker_core::is_valid_utf8(*bytes))
        return err(ReadError{false, "stream did not contain valid UTF-8"});
    return std::move(bytes).value();
}

Stored interpret(const std::string& text) {
    auto parsed = parse_strict(text);
    if (!parsed)
        return {Stored::Unusable{"could not be parsed (" + parsed.error() + ")"}};
    auto settings = from_json(parsed.value());
    if (!settings)
        return {Stored::Unusable{"could not be parsed (" + settings.error() + ")"}};
    return {Stored::Loaded{std::move(settings).value()}};
}

// Whatever a file's contents make the reading throw makes the file unusable, so that a load
// never fails and the exclusion list is never taken from a half-read file.
Stored classify(const ReadResult& read) {
    if (!read) {
        if (read.error().not_found)
            return {Stored::Missing{}};
        return {Stored::Unusable{"could not be read (" + read.error().message + ")"}};
    }
    try {
        return interpret(read.value());
    } catch (const std::exception& e) {
        return {Stored::Unusable{"could not be parsed (" + std::string(e.what()) + ")"}};
    } catch (...) {
        return {Stored::Unusable{"could not be parsed"}};
    }
}

tracker_core::Result<fs::path, std::string> settings_path() {
    QUORVEL_TRY(dir, data_dir::path());
    return dir / kFileName;
}

fs::path unreadable_path(const fs::path& settings_file) {
    fs::path copy = settings_file;
    copy += ".unreadable";
    return copy;
}

Settings load(const fs::path& settings_file) {
    auto stored = classify(read_text(settings_file));
    if (auto* unusable = std::get_if<Stored::Unusable>(&stored.value)) {
        log()->error(
            "settings.json {}; using defaults for this read and leaving the file untouched. The "
            "exclusion list is NOT in force.",
            unusable->message);
        return Settings{};
    }
    auto* loaded = std::get_if<Stored::Loaded>(&stored.value);
    if (loaded == nullptr)
        return Settings{};

    Settings settings = std::move(loaded->settings);
    const bool migrating = settings.settings_version == 0;
    const std::uint32_t lowest = migrating ? 20 : 1;
    const bool raised = settings.idle_threshold_minutes < lowest;
    settings.idle_threshold_minutes = std::max(settings.idle_threshold_minutes, lowest);
    settings.settings_version = std::max<std::uint32_t>(settings.settings_version, 1);
    // A failed write-back is retried by a later load.
    if (migrating || raised)
        (void)save(settings, settings_file);
    return settings;
}

Settings load() {
    auto path = settings_path();
    if (!path) {
        log()->error("{}", path.error());
        return Settings{};
    }
    return load(*path);
}

std::optional<std::vector<std::string>> load_exclusions(const fs::path& settings_file) {
    auto stored = classify(read_text(settings_file));
    if (std::holds_alternative<Stored::Missing>(stored.value))
        return std::vector<std::string>{};
    if (auto* loaded = std::get_if<Stored::Loaded>(&stored.value)) {
        return std::move(loaded->settings.excluded_apps);
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> load_exclusions() {
    auto path = settings_path();
    if (!path)
        return std::nullopt;
    return load_exclusions(*path);
}

bool load_blur_screenshots(const fs::path& settings_file) {
    auto stored = classify(read_text(settings_file));
    if (std::holds_alternative<Stored::Missing>(stored.value))
        return false;
    if (auto* loaded = std::get_if<Stored::Loaded>(&stored.value))
        return loaded->settings.blur_screenshots;
    return true;
}

bool load_blur_screenshots() {
    auto path = settings_path();
    return !path || load_blur_screenshots(*path);
}

tracker_core::Status<std::string> save(const Settings& settings, const fs::path& settings_file) {
    std::lock_guard lock(save_mutex());
    const fs::path dir = settings_file.has_parent_path() ? settings_file.parent_path() : ".";
    if (auto created = data_dir::create_private(dir); !created)
        return created;

    auto current = classify(read_text(settings_file));
    std::uint32_t stored_version = 1;
    if (auto* loaded = std::get_if<Stored::Loaded>(&current.value)) {
        stored_version = loaded->settings.settings_version;
    } else if (std::holds_alternative<Stored::Unusable>(current.value)) {
        keep_unusable_copy(settings_file);
    }

    Settings record = settings;
    record.settings_version = std::max(settings.settings_version, stored_version);
    std::string text;
    try {
        text = to_json(record).dump(2);
    } catch (const nlohmann::json::type_error& e) {
        return err(std::string(e.what()));
    }

    const std::uint64_t n = save_counter.fetch_add(1);
    const fs::path temp = dir / (settings_file.filename().string() + "." +
                                 std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp");
    const file_util::ReplaceOptions options{0600, file_util::Permissions::exact, dir};
    if (auto written = file_util::replace_file_atomically(settings_file, text, temp, options);
        !written) {
        return err(os_error(written.error().code));
    }
    return tracker_core::ok_unit;
}

tracker_core::Status<std::string> save(const Settings& settings) {
    QUORVEL_TRY(path, settings_path());
    return save(settings, path);
}

tracker_core::Result<CommandPaths, std::string> command_paths() {
    QUORVEL_TRY(file, settings_path());
    QUORVEL_TRY(entry, autostart::entry_path());
    QUORVEL_TRY(exe, autostart::current_executable());
    return CommandPaths{std::move(file), std::move(entry), std::move(exe)};
}

CommandResult get_settings(const fs::path& settings_file) {
    return to_json(load(settings_file));
}

CommandResult get_settings() {
    return to_json(load());
}

CommandResult save_settings(const json& args, const CommandPaths& paths) {
    if (!args.is_object() || !args.contains("settings")) {
        return err(std::string("invalid settings: missing key \"settings\""));
    }
    auto settings = from_json(args.at("settings"));
    if (!settings)
        return err("invalid settings: " + settings.error());
    if (auto saved = save(*settings, paths.settings_file); !saved)
        return err(saved.error());
    auto switched =
        autostart::set_enabled(settings->launch_at_login, paths.autostart_entry, paths.executable);
    if (!switched)
        return err(switched.error());
    return nlohmann::ordered_json(nullptr);
}

CommandResult save_settings(const json& args) {
    QUORVEL_TRY(paths, command_paths());
    return save_settings(args, paths);
}

json exclusions_readable(const fs::path& settings_file) {
    return load_exclusions(settings_file).has_value();
}

json exclusions_readable() {
    return load_exclusions().has_value();
}

}  // namespace app_lib::settings
