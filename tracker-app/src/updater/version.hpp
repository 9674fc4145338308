#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tracker_core/result.hpp"

// Semantic versions ("1.4.0", "2.0.0-rc.1+build.7") and their precedence.
namespace app_lib::updater {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease;  // dot-separated identifiers after "-"
    std::string build;                    // after "+"; never affects precedence

    std::string to_string() const;
};

// Reads MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD] strictly: no leading "v", no leading zeros
// in numbers, identifiers of [0-9A-Za-z-] only. The error names what is wrong.
tracker_core::Result<Version, std::string> parse_version(std::string_view text);

// Precedence: numbers first, then a release above any of its pre-releases, then the
// pre-release identifiers one by one (numeric below alphanumeric, numeric by value, others
// in ASCII order, a shorter list below a longer one with the same start). Build metadata
// is ignored, so two versions that differ only there compare equal.
std::strong_ordering compare(const Version& a, const Version& b);

inline bool is_newer(const Version& candidate, const Version& running) {
    return compare(candidate, running) == std::strong_ordering::greater;
}

}  // namespace app_lib::updater
