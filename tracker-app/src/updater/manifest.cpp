/*
 * Turns the text of a release manifest into a checked Manifest or reports the first problem found.
 * parse_manifest works through version, notes, pub_date and platforms in that order, using small
 * helpers that test a value's JSON type before reading it. Errors travel upwards as ManifestError
 * values holding the key path, which message() later puts into a sentence. entry_for then picks
 * one platform's archive from the result, under keys of the form that platform_key builds.
 */
#include "updater/manifest.hpp"

#include <nlohmann/json.hpp>

namespace app_lib::updater {
namespace {

using nlohmann::json;
using tracker_core::err;

// What `detail` means depends on the kind. For WrongType it names what was expected and must fit
// after "is not", as in "a string".
ManifestError failure(ManifestErrorKind kind, std::string where, std::string detail = {}) {
    return ManifestError{kind, std::move(where), std::move(detail)};
}

// The returned pointer leads into `object`, so it is valid only while that JSON value lives. On a
// value that is not an object, find gives end() and the result would be Missing, so callers test
// is_object first.
tracker_core::Result<const json*, ManifestError> member(const json& object, const char* key,
                                                        const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end())
        return err(failure(ManifestErrorKind::Missing, where));
    return &*it;
}

tracker_core::Result<std::string, ManifestError> string_member(const json& object, const char* key,
                                                               const std::string& prefix) {
    // The prefix brings its own dot: "platforms.linux-x86_64." and "url" give
    // "platforms.linux-x86_64.url". Top-level keys pass an empty prefix.
    const std::string where = prefix + key;
    QUORVEL_TRY(value, member(object, key, where));
    // get<std::string>() throws on another JSON type, so this test must come first.
    if (!value->is_string())
        return err(failure(ManifestErrorKind::WrongType, where, "a string"));
    return value->get<std::string>();
}

tracker_core::Result<PlatformEntry, ManifestError> parse_entry(const json& value,
                                                               const std::string& name) {
    const std::string prefix = "platforms." + name + ".";
    if (!value.is_object())
        return err(failure(ManifestErrorKind::WrongType, "platforms." + name, "an object"));
    QUORVEL_TRY(url, string_member(value, "url", prefix));
    if (!url.starts_with("https://") && !url.starts_with("http://"))
        return err(failure(ManifestErrorKind::BadUrl, prefix + "url"));
    QUORVEL_TRY(signature, string_member(value, "signature", prefix));
    // An empty string has the right JSON type but is reported as WrongType, so that the message
    // reads "is not a non-empty string".
    if (signature.empty())
        return err(
            failure(ManifestErrorKind::WrongType, prefix + "signature", "a non-empty string"));
    return PlatformEntry{std::move(url), std::move(signature)};
}

// The two layers differ: an error means notes of a wrong type, an empty optional means absent or
// null. An empty string counts as present.
tracker_core::Result<std::optional<std::string>, ManifestError> parse_notes(const json& root) {
    const auto it = root.find("notes");
    if (it == root.end() || it->is_null())
        return std::optional<std::string>{};
    if (!it->is_string())
        return err(failure(ManifestErrorKind::WrongType, "notes", "a string or null"));
    return std::optional<std::string>(it->get<std::string>());
}

tracker_core::Result<std::map<std::string, PlatformEntry>, ManifestError> parse_platforms(
    const json& root) {
    QUORVEL_TRY(platforms, member(root, "platforms", "platforms"));
    if (!platforms->is_object())
        return err(failure(ManifestErrorKind::WrongType, "platforms", "an object"));
    std::map<std::string, PlatformEntry> entries;
    // One bad entry rejects the whole manifest, even when it belongs to another platform. An empty
    // object passes, and entry_for then reports NoPlatform.
    for (const auto& [name, value] : platforms->items()) {
        QUORVEL_TRY(entry, parse_entry(value, name));
        entries.emplace(name, std::move(entry));
    }
    return entries;
}

}  // namespace

// A WrongType error with where "platforms.linux-x86_64.url" and detail "a string" reads:
// "platforms.linux-x86_64.url" in the update manifest is not a string.
std::string ManifestError::message() const {
    switch (kind) {
        case ManifestErrorKind::NotJson:
            return "the update manifest is not a JSON object" +
                   (detail.empty() ? std::string() : ": " + detail);
        case ManifestErrorKind::Missing:
            return "the update manifest has no \"" + where + "\"";
        case ManifestErrorKind::WrongType:
            return "\"" + where + "\" in the update manifest is not " + detail;
        case ManifestErrorKind::BadVersion:
            return "\"version\" in the update manifest is not a semantic version: " + detail;
        case ManifestErrorKind::BadDate:
            return "\"pub_date\" in the update manifest is not an RFC 3339 date-time: " + detail;
        case ManifestErrorKind::BadUrl:
            return "\"" + where + "\" in the update manifest is not an http(s) URL";
        case ManifestErrorKind::NoPlatform:
            return "the update manifest has no archive for " + where;
    }
    return "the update manifest is unusable";
}

tracker_core::Result<Manifest, ManifestError> parse_manifest(std::string_view text) {
    // The false argument turns exceptions off, so malformed text yields a discarded value, which
    // is tested next.
    const json root = json::parse(text, nullptr, false);
    if (root.is_discarded())
        return err(failure(ManifestErrorKind::NotJson, {}, "it does not parse"));
    // Valid JSON such as [1] or 42 ends here. The detail stays empty, and message() then leaves
    // out the colon.
    if (!root.is_object())
        return err(failure(ManifestErrorKind::NotJson, {}));
    Manifest manifest;
    QUORVEL_TRY(version_text, string_member(root, "version", ""));
    auto version = parse_version(version_text);
    if (!version)
        return err(failure(ManifestErrorKind::BadVersion, "version", version.error()));
    manifest.version = std::move(version).value();
    // Moved only now, because parse_version above still needed the text.
    manifest.version_text = std::move(version_text);
    QUORVEL_TRY(notes, parse_notes(root));
    manifest.notes = std::move(notes);
    QUORVEL_TRY(date_text, string_member(root, "pub_date", ""));
    auto date = tracker_core::parse_rfc3339_instant(date_text);
    if (!date)
        return err(failure(ManifestErrorKind::BadDate, "pub_date", date.error()));
    manifest.pub_date = *date;
    QUORVEL_TRY(platforms, parse_platforms(root));
    manifest.platforms = std::move(platforms);
    return manifest;
}

// Returns a copy, so the entry may outlive the manifest. The key must match exactly, including
// case.
tracker_core::Result<PlatformEntry, ManifestError> entry_for(const Manifest& manifest,
                                                             const std::string& platform) {
    const auto it = manifest.platforms.find(platform);
    if (it == manifest.platforms.end())
        return err(failure(ManifestErrorKind::NoPlatform, platform));
    return it->second;
}

// The key is fixed when the program is compiled: an i686 build reports "linux-i686" even on a
// 64-bit system.
std::string platform_key() {
#if defined(__linux__)
    const std::string os = "linux";
#elif defined(__APPLE__)
    const std::string os = "darwin";
#elif defined(_WIN32)
    const std::string os = "windows";
#else
    const std::string os = "unknown";
#endif
#if defined(__x86_64__)
    return os + "-x86_64";
#elif defined(__aarch64__)
    return os + "-aarch64";
#elif defined(__i386__)
    return os + "-i686";
#elif defined(__arm__)
    return os + "-armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    // The width is tested as well, so a 32-bit RISC-V build falls through to "-unknown".
    return os + "-riscv64";
#else
    return os + "-unknown";
#endif
}

}  // namespace app_lib::updater
