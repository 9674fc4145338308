/*
 * Turns version text into its parts and orders two versions by precedence. The parser strips from
 * the right: first the build metadata, then the pre-release part, until three dot-separated
 * numbers must remain. The comparison leans on a rule the parser enforces, that numeric
 * identifiers have no leading zeros, and can therefore rank digit strings without converting them.
 * Parse failures come back as text naming the offending part.
 */
#include "updater/version.hpp"

#include <algorithm>
#include <charconv>

namespace app_lib::updater {
namespace {

using tracker_core::err;

bool is_digits(std::string_view s) {
    // The emptiness test is needed because all_of is true for an empty range.
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Gives one part more than there are separators, keeping empty ones: "1..2" yields "1", "" and
// "2", and empty text yields one empty part. Callers depend on this to reject stray dots. The
// parts are views into `text`, whose characters must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

tracker_core::Result<std::uint64_t, std::string> parse_number(std::string_view part,
                                                              const char* what) {
    if (!is_digits(part))
        return err(std::string(what) + " is not a number");
    if (part.size() > 1 && part.front() == '0')
        return err(std::string(what) + " has a leading zero");
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The part is known to be all digits here, so what fails is a value beyond 64 bits, such as
    // 18446744073709551616.
    if (ec != std::errc{} || end != part.data() + part.size())
        return err(std::string(what) + " is too large");
    return value;
}

// Each identifier non-empty and of the allowed characters.
bool valid_identifiers(const std::vector<std::string_view>& ids) {
    return std::all_of(ids.begin(), ids.end(), [](std::string_view id) {
        return !id.empty() && std::all_of(id.begin(), id.end(), is_identifier_char);
    });
}

// Expects identifiers that parse_version accepted. "9" ranks below "10" because it is shorter, and
// "10" below "rc" because digits rank below letters. Nothing is converted to an integer, so a
// numeric identifier may have any length.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_num = is_digits(a);
    const bool b_num = is_digits(b);
    if (a_num && b_num) {
        // Without leading zeros, the longer digit string is the larger number.
        if (a.size() != b.size())
            return a.size() <=> b.size();
        // Digit strings of equal length sort as text in the same order as by value.
        return a.compare(b) <=> 0;
    }
    if (a_num != b_num)
        return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::string Version::to_string() const {
    std::string text =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < prerelease.size(); ++i)
        text += (i == 0 ? "-" : ".") + prerelease[i];
    if (!build.empty())
        text += "+" + build;
    return text;
}

tracker_core::Result<Version, std::string> parse_version(std::string_view text) {
    if (text.empty())
        return err(std::string("the version is empty"));
    Version version;
    // The build part is cut off before the search for "-", because it may contain hyphens itself:
    // in "1.0.0+a-b" there is no pre-release.
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        const auto build = text.substr(plus + 1);
        if (!valid_identifiers(split(build, '.')))
            return err(std::string("the build metadata is malformed"));
        version.build = std::string(build);
        text = text.substr(0, plus);
    }
    // The first hyphen starts the pre-release and later ones belong to its identifiers, so
    // "1.0.0-x-y" has the single identifier "x-y".
    const auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        const auto ids = split(text.substr(dash + 1), '.');
        if (!valid_identifiers(ids))
            return err(std::string("the pre-release part is malformed"));
        for (const auto id : ids) {
            // "rc.01" is refused, while "rc.0" and "rc.0a" pass. compare_identifier needs this, as
            // it takes a longer digit string for a larger number.
            if (is_digits(id) && id.size() > 1 && id.front() == '0')
                return err(std::string("a numeric pre-release identifier has a leading zero"));
            version.prerelease.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3)
        return err(std::string("the version is not MAJOR.MINOR.PATCH"));
    QUORVEL_TRY(major, parse_number(core[0], "the major version"));
    QUORVEL_TRY(minor, parse_number(core[1], "the minor version"));
    QUORVEL_TRY(patch, parse_number(core[2], "the patch version"));
    version.major = major;
    version.minor = minor;
    version.patch = patch;
    return version;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    // A release ranks above its own pre-releases.
    if (a.prerelease.empty() != b.prerelease.empty())
        return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // The shared positions decide first and the list length only breaks a tie: "rc" against "rc.1"
    // is equal at the one shared position, then 1 < 2 puts "rc" below.
    const auto n = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0)
            return c;
    }
    return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace app_lib::updater
