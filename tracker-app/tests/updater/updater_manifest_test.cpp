/*
 * Tests how the update manifest is parsed, how one platform's entry is looked up in it, and how
 * the running platform's key is spelled. The parsing tests start from one valid manifest, change
 * at most one thing, and feed the text to `parse_manifest`. Failures are compared by error kind
 * and by a piece of the message, so that a message names the field at fault.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "updater/manifest.hpp"

using app_lib::updater::entry_for;
using app_lib::updater::ManifestErrorKind;
using app_lib::updater::parse_manifest;
using nlohmann::json;

namespace {

// Returns a fresh, editable document per call. One archive URL is https and the other plain http,
// so parsing this manifest also shows that both schemes are accepted.
json valid_manifest() {
    return json::parse(R"({
      "version": "0.2.0",
      "notes": "Faster uploads.",
      "pub_date": "2026-12-20T21:00:00Z",
      "platforms": {
        "linux-x86_64": {"url": "https://example.test/a-x86_64.tar.gz", "signature": "c2ln"},
        "linux-aarch64": {"url": "http://127.0.0.1:54321/a-aarch64.tar.gz", "signature": "c2ln"}
      }
    })");
}

TEST(UpdaterManifest, ReadsAValidManifestAndPicksThePlatform) {
    const auto manifest = parse_manifest(valid_manifest().dump());
    ASSERT_TRUE(manifest.ok()) << manifest.error().message();
    EXPECT_EQ(manifest->version_text, "0.2.0");
    // The version is kept twice, as the original text and as parsed numbers; this checks the
    // parsed side.
    EXPECT_EQ(manifest->version.minor, 2u);
    EXPECT_EQ(manifest->notes, "Faster uploads.");
    // Formatting the parsed time back must give the same text, which shows that no part of the
    // date was lost or shifted.
    EXPECT_EQ(tracker_core::format_rfc3339_z(manifest->pub_date), "2026-12-20T21:00:00Z");
    const auto arm = entry_for(*manifest, "linux-aarch64");
    ASSERT_TRUE(arm.ok());
    EXPECT_EQ(arm->url, "http://127.0.0.1:54321/a-aarch64.tar.gz");
    // A platform that is not listed is an error of the lookup; the manifest itself still parses.
    const auto missing = entry_for(*manifest, "linux-riscv64");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, ManifestErrorKind::NoPlatform);
    EXPECT_EQ(missing.error().message(), "the update manifest has no archive for linux-riscv64");
}

TEST(UpdaterManifest, NotesMayBeNullOrAbsent) {
    // The first pass writes a null, the second removes the key. Both must read as no notes, unlike
    // a number, which the table below refuses.
    for (const bool absent : {false, true}) {
        json m = valid_manifest();
        if (absent)
            m.erase("notes");
        else
            m["notes"] = nullptr;
        const auto manifest = parse_manifest(m.dump());
        ASSERT_TRUE(manifest.ok()) << manifest.error().message();
        EXPECT_EQ(manifest->notes, std::nullopt);
    }
}

TEST(UpdaterManifest, NamesWhatIsWrong) {
    struct Case {
        const char* name;
        std::function<std::string()> text;
        ManifestErrorKind kind;
        // Only a part of the message, so the wording around it may change without breaking the
        // row.
        const char* message_part;
    };
    // Makes a function that applies one edit to a new valid manifest when its row runs. Rows share
    // no document, so a row fails for its own edit and nothing else.
    auto edited = [](auto edit) {
        return [edit] {
            json m = valid_manifest();
            edit(m);
            return m.dump();
        };
    };
    // The broken entries belong to different platforms and `parse_manifest` is not told which one
    // is running. One bad entry thus refuses the whole manifest. A list for the platforms and an
    // empty signature both count as `WrongType`, not as `Missing`.
    const std::vector<Case> cases = {
        {"not json", [] { return std::string("{\"version\": "); }, ManifestErrorKind::NotJson,
         "not a JSON object"},
        {"an array", [] { return std::string("[1, 2]"); }, ManifestErrorKind::NotJson,
         "not a JSON object"},
        {"no version", edited([](json& m) { m.erase("version"); }), ManifestErrorKind::Missing,
         "has no \"version\""},
        {"numeric version", edited([](json& m) { m["version"] = 2; }), ManifestErrorKind::WrongType,
         "\"version\" in the update manifest is not a string"},
        {"bad version", edited([](json& m) { m["version"] = "v0.2"; }),
         ManifestErrorKind::BadVersion, "not a semantic version"},
        {"numeric notes", edited([](json& m) { m["notes"] = 3; }), ManifestErrorKind::WrongType,
         "\"notes\""},
        {"no date", edited([](json& m) { m.erase("pub_date"); }), ManifestErrorKind::Missing,
         "\"pub_date\""},
        {"bad date", edited([](json& m) { m["pub_date"] = "20 December 2026"; }),
         ManifestErrorKind::BadDate, "RFC 3339"},
        {"no platforms", edited([](json& m) { m.erase("platforms"); }), ManifestErrorKind::Missing,
         "\"platforms\""},
        {"platforms a list", edited([](json& m) { m["platforms"] = json::array(); }),
         ManifestErrorKind::WrongType, "\"platforms\""},
        {"entry without url", edited([](json& m) { m["platforms"]["linux-x86_64"].erase("url"); }),
         ManifestErrorKind::Missing, "platforms.linux-x86_64.url"},
        {"ftp url",
         edited([](json& m) { m["platforms"]["linux-x86_64"]["url"] = "ftp://x/a.tar.gz"; }),
         ManifestErrorKind::BadUrl, "platforms.linux-x86_64.url"},
        {"empty signature",
         edited([](json& m) { m["platforms"]["linux-aarch64"]["signature"] = ""; }),
         ManifestErrorKind::WrongType, "platforms.linux-aarch64.signature"},
    };
    for (const auto& c : cases) {
        const auto manifest = parse_manifest(c.text());
        ASSERT_FALSE(manifest.ok()) << c.name;
        EXPECT_EQ(manifest.error().kind, c.kind) << c.name;
        EXPECT_NE(manifest.error().message().find(c.message_part), std::string::npos)
            << c.name << ": " << manifest.error().message();
    }
}

TEST(UpdaterManifest, PlatformKeyIsOsDashProcessor) {
    // The pattern fixes just the shape, since the processor part depends on the machine the test
    // is built for.
    EXPECT_TRUE(std::regex_match(app_lib::updater::platform_key(),
                                 std::regex("(linux|darwin|windows)-[a-z0-9_]+")))
        << app_lib::updater::platform_key();
#if defined(__linux__) && defined(__x86_64__)
    // Where the platform is known, the key must equal the one manifests use, or the lookup would
    // find no archive.
    EXPECT_EQ(app_lib::updater::platform_key(), "linux-x86_64");
#endif
}

}  // namespace
