/*
 * Checks the parsing and ordering of version texts: a ladder of ascending versions, the neutral
 * role of build metadata, and a list of texts that must not parse. Valid texts pass through one
 * helper that parses them and reports a failure by name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/version.hpp"

using app_lib::updater::compare;
using app_lib::updater::is_newer;
using app_lib::updater::parse_version;

namespace {

app_lib::updater::Version v(const std::string& text) {
    auto parsed = parse_version(text);
    EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error());
    // A failed parse is recorded without ending the test, and the default Version returned here
    // avoids dereferencing a result that holds an error.
    return parsed.ok() ? *parsed : app_lib::updater::Version{};
}

TEST(UpdaterVersion, PrecedenceFollowsSemanticVersioning) {
    // Each strictly below the next.
    const std::vector<std::string> ascending = {
        "0.9.9",         "0.10.0",           "1.0.0-0.3.7", "1.0.0-alpha",
        "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",       "1.0.1",
        "1.2.0",         "1.10.0",           "2.0.0",       "18446744073709551615.0.0"};
    // Compares all 120 pairs of the 16 entries in both directions, not just neighbours. Plain text
    // order would fail: it puts 0.10.0 below 0.9.9 and beta.11 below beta.2.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        for (std::size_t j = i + 1; j < ascending.size(); ++j) {
            EXPECT_TRUE(is_newer(v(ascending[j]), v(ascending[i])))
                << ascending[j] << " > " << ascending[i];
            EXPECT_FALSE(is_newer(v(ascending[i]), v(ascending[j])))
                << ascending[i] << " < " << ascending[j];
        }
    }
}

TEST(UpdaterVersion, BuildMetadataDoesNotMakeANewerVersion) {
    EXPECT_EQ(compare(v("1.2.3+build.7"), v("1.2.3")), std::strong_ordering::equal);
    EXPECT_FALSE(is_newer(v("1.2.3+build.8"), v("1.2.3+build.7")));
    // Ordering ignores the build part, yet to_string must give it back unchanged.
    EXPECT_EQ(v("1.2.3-rc.1+exp.sha.5114f85").to_string(), "1.2.3-rc.1+exp.sha.5114f85");
}

TEST(UpdaterVersion, RejectsMalformedVersions) {
    // The last text is 2^64, one above the largest major number that the ladder accepts.
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03",
                             "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3-a$b", " 1.2.3",
                             "1.2.3 ", "1.-2.3", "1.2.x", "18446744073709551616.0.0"}) {
        EXPECT_FALSE(parse_version(text).ok()) << '"' << text << '"';
    }
}

}  // namespace
