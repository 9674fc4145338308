#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tracker_core/instant.hpp"
#include "tracker_core/result.hpp"
#include "updater/version.hpp"

// The release manifest "latest.json" (its format is described in README.md beside this file).
namespace app_lib::updater {

// The archive of one platform.
struct PlatformEntry {
    std::string url;
    std::string signature;  // base64 of the archive's whole ".minisig" file
};

struct Manifest {
    Version version;
    std::string version_text;  // as written in the manifest
    std::optional<std::string> notes;
    tracker_core::Instant pub_date;
    std::map<std::string, PlatformEntry> platforms;  // by platform key, e.g. "linux-x86_64"
};

enum class ManifestErrorKind {
    NotJson,
    Missing,
    WrongType,
    BadVersion,
    BadDate,
    BadUrl,
    NoPlatform
};

struct ManifestError {
    ManifestErrorKind kind = ManifestErrorKind::NotJson;
    std::string where;   // the key path concerned, e.g. "platforms.linux-x86_64.url"
    std::string detail;  // the parser's own words, when there are any

    std::string message() const;
};

// Reads and checks the whole manifest: "version" (semantic version), "notes" (string, null
// or absent), "pub_date" (RFC 3339), "platforms" (an object of entries, each with string
// "url" over http(s) and non-empty string "signature").
tracker_core::Result<Manifest, ManifestError> parse_manifest(std::string_view text);

// The entry for `platform`, or NoPlatform.
tracker_core::Result<PlatformEntry, ManifestError> entry_for(const Manifest& manifest,
                                                             const std::string& platform);

// This build's platform key: "<os>-<processor>", e.g. "linux-x86_64" or "linux-aarch64".
std::string platform_key();

}  // namespace app_lib::updater
