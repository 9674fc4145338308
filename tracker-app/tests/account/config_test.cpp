#include "account/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace app_lib::config {
namespace {

const Defaults DEFAULTS{"https://default.example", "default-key", "https://portal.example"};

// An environment holding exactly the given variables.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end())
            return std::nullopt;
        return it->second;
    };
}

struct PickCase {
    const char* label;
    std::optional<std::string> value;
    bool uses_value;
};

TEST(ConfigPick, UsesTheValueAsReadOnlyWhenSetValidAndNotBlank) {
    const std::vector<PickCase> cases{
        {"unset", std::nullopt, false},
        {"empty", "", false},
        {"spaces", "   ", false},
        {"ascii white space", " \t\n\r\v\f", false},
        {"no-break and ideographic spaces", "\xC2\xA0\xE3\x80\x80", false},
        {"invalid byte", "http://x\xFF", false},
        {"truncated sequence", "http://x\xC3", false},
        {"overlong slash", "\xC0\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"plain", "https://a.example", true},
        {"padded, kept untrimmed", " https://a.example ", true},
        {"non-ASCII text", "cl\xC3\xA9", true},
        {"four-byte character", "\xF0\x9F\x94\x91", true},
    };
    for (const auto& c : cases) {
        const std::string got = pick(c.value, "fallback");
        EXPECT_EQ(got, c.uses_value ? *c.value : "fallback") << c.label;
    }
}

TEST(ConfigResolve, ReadsEachVariableOnItsOwn) {
    EXPECT_EQ(resolve(env_of({}), DEFAULTS),
              (SupabaseConfig{"https://default.example", "default-key"}));
    EXPECT_EQ(resolve(env_of({{"SUPABASE_URL", " https://b.example "}}), DEFAULTS),
              (SupabaseConfig{" https://b.example ", "default-key"}));
    EXPECT_EQ(
        resolve(env_of({{"SUPABASE_URL", "  "}, {"SUPABASE_PUBLISHABLE_KEY", "k1"}}), DEFAULTS),
        (SupabaseConfig{"https://default.example", "k1"}));
}

TEST(ConfigPortalUrl, DropsEveryTrailingSlash) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {std::nullopt, "https://portal.example"},
        {"   ", "https://portal.example"},
        {"https://p.example/", "https://p.example"},
        {"https://p.example//", "https://p.example"},
        {"https://p.example/base/", "https://p.example/base"},
        {"https://p.example/ ", "https://p.example/ "},
        {"///", ""},
    };
    for (const auto& [value, expected] : cases) {
        std::map<std::string, std::string> vars;
        if (value)
            vars["PORTAL_URL"] = *value;
        EXPECT_EQ(resolve_portal_url(env_of(vars), DEFAULTS), expected) << value.value_or("unset");
    }
    const Defaults slashed{"", "", "https://d.example//"};
    EXPECT_EQ(resolve_portal_url(env_of({}), slashed), "https://d.example");
}

TEST(ConfigPresentationMode, OnlyTheOffWordsAndBlanksMeanOff) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {std::nullopt, false},
        {"", false},
        {"  ", false},
        {"0", false},
        {"no", false},
        {"Off", false},
        {"  no ", false},
        {"FALSE", false},
        {"\tfalse\n", false},
        {"\xFFyes", false},
        {"1", true},
        {"yes", true},
        {"on", true},
        {"2", true},
        {"nope", true},
        {"n o", true},
        {"00", true},
        {"\xC3\xA9", true},
        {"\xC3\x93"
         "FF",
         true},
    };
    for (const auto& [value, expected] : cases) {
        std::map<std::string, std::string> vars;
        if (value)
            vars["QUORVEL_PRESENTATION"] = *value;
        EXPECT_EQ(presentation_mode(env_of(vars)), expected) << value.value_or("unset");
    }
}

TEST(ConfigProcessEnv, ReadsTheRealEnvironment) {
    const std::string name = "QUORVEL_CONFIG_TEST_VARIABLE";
    ASSERT_EQ(::setenv(name.c_str(), " value ", 1), 0);
    EXPECT_EQ(process_env(name), " value ");
    ASSERT_EQ(::unsetenv(name.c_str()), 0);
    EXPECT_EQ(process_env(name), std::nullopt);
}

TEST(ConfigDefaults, BuildDefaultsAreUsableUrlsAndKey) {
    const auto& d = build_defaults();
    EXPECT_TRUE(d.supabase_url.starts_with("http://") || d.supabase_url.starts_with("https://"));
    EXPECT_TRUE(d.portal_url.starts_with("http://") || d.portal_url.starts_with("https://"));
    EXPECT_FALSE(d.publishable_key.empty());
    EXPECT_EQ(resolve(env_of({})), (SupabaseConfig{d.supabase_url, d.publishable_key}));
}

}  // namespace
}  // namespace app_lib::config

TEST(ConfigAddressOnly, KeepsTheAddressAndDropsCredentialsQueryAndFragment) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://proj.example.com", "https://proj.example.com"},
        {"http://127.0.0.1:54321/base/", "http://127.0.0.1:54321/base/"},
        {"https://user:secret@proj.example.com:8443/x", "https://proj.example.com:8443/x"},
        {"https://a@b@proj.example.com/", "https://proj.example.com/"},
        {"https://proj.example.com/p?apikey=secret#frag", "https://proj.example.com/p"},
        {"https://proj.example.com/path@with-at", "https://proj.example.com/path@with-at"},
        {"not a url", "not a url"},
    };
    for (const auto& [url, shown] : cases)
        EXPECT_EQ(app_lib::config::address_only(url), shown) << url;
}
