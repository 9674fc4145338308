#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tracker_core/result.hpp"

namespace app_lib::settings {

// The user's local settings, as stored in settings.json and exchanged with the settings
// view. Member initialisers are the defaults used when the file is missing or unusable.
struct Settings {
    std::uint32_t idle_threshold_minutes = 20;
    bool launch_at_login = false;
    std::vector<std::string> excluded_apps;
    std::uint32_t settings_version = 1;
    // "Blur screenshots": both images of every capture are blurred before they are kept.
    bool blur_screenshots = false;

    bool operator==(const Settings&) const = default;
};

// The record as JSON, keys in their fixed order; "blur_screenshots" only when it is on.
nlohmann::ordered_json to_json(const Settings& settings);

// Reads a record from a JSON value: both "idle_threshold_minutes" and "launch_at_login" are
// required, "excluded_apps" defaults to empty, "settings_version" to 0 and
// "blur_screenshots" to false; other keys are ignored. The error says what is wrong.
tracker_core::Result<Settings, std::string> from_json(const nlohmann::json& value);

// What one read of the settings file found.
struct Stored {
    struct Missing {};
    struct Loaded {
        Settings settings;
    };
    struct Unusable {
        std::string message;  // "could not be read (…)" or "could not be parsed (…)"
    };
    std::variant<Missing, Loaded, Unusable> value;
};

// A failed read of the file as text.
struct ReadError {
    bool not_found = false;
    std::string message;  // the operating system's text, or why the bytes are not text
};

using ReadResult = tracker_core::Result<std::string, ReadError>;

// Reads the whole file; bytes that are not valid UTF-8 are a read failure.
ReadResult read_text(const std::filesystem::path& file);

// Sorts one read of the file into its case; a key given twice makes the record unusable.
Stored classify(const ReadResult& read);

// The path of settings.json in the data directory, or "no data dir".
tracker_core::Result<std::filesystem::path, std::string> settings_path();

// The sibling path where an unusable file is kept: the file name with ".unreadable" appended.
std::filesystem::path unreadable_path(const std::filesystem::path& settings_file);

// The settings in force. Never fails: a missing or unusable file gives the defaults (an
// unusable one is logged and left untouched). A version-0 file or a threshold below its
// lower bound is normalised and written back.
Settings load();
Settings load(const std::filesystem::path& settings_file);

// The exclusion list as stored; absent ("unknown") when the file exists but cannot be used,
// so that callers withhold every capture. A missing file is an empty list. Never writes or
// logs.
std::optional<std::vector<std::string>> load_exclusions();
// Whether "Blur screenshots" is on; a missing file is the default (off), and an unusable
// one blurs, as the safer reading of a choice that cannot be read.
bool load_blur_screenshots();
bool load_blur_screenshots(const std::filesystem::path& settings_file);
std::optional<std::vector<std::string>> load_exclusions(const std::filesystem::path& settings_file);

// Replaces the file with `settings` (never lowering the stored version), keeping a copy of
// an unusable file first. Saves are serialised process-wide. The error is the operating
// system's text.
tracker_core::Status<std::string> save(const Settings& settings);
tracker_core::Status<std::string> save(const Settings& settings,
                                       const std::filesystem::path& settings_file);

// Commands of the settings view: the JSON answer, or the text of the failure.
using CommandResult = tracker_core::Result<nlohmann::ordered_json, std::string>;

// Where save_settings writes the settings and the login autostart entry.
struct CommandPaths {
    std::filesystem::path settings_file;
    std::filesystem::path autostart_entry;
    std::filesystem::path executable;
};

// The paths of the running application, or the text of why one cannot be formed.
tracker_core::Result<CommandPaths, std::string> command_paths();

// The result of load() as JSON.
CommandResult get_settings();
CommandResult get_settings(const std::filesystem::path& settings_file);

// Saves args["settings"], then turns start at login on or off to match. An argument that is
// not a valid record is refused before anything is written. An autostart failure is
// reported although the settings stay saved. Answers null on success.
CommandResult save_settings(const nlohmann::json& args);
CommandResult save_settings(const nlohmann::json& args, const CommandPaths& paths);

// true when the exclusion list can be read (file missing or valid), else false.
nlohmann::json exclusions_readable();
nlohmann::json exclusions_readable(const std::filesystem::path& settings_file);

}  // namespace app_lib::settings
