// The portal's plain parts: configuration from the environment, the per-user rate limit, the
// image checks of a summary request and the reading of the model's answer.

#include <gtest/gtest.h>

#include <map>

#include "api.hpp"
#include "config.hpp"
#include "rate_limiter.hpp"
#include "summary_model.hpp"

namespace {

using Vars = std::map<std::string, std::string>;

// The lambda holds its own copy of the map, so the environment stays valid after a temporary such
// as minimal() is gone. An absent name gives nullopt and an empty value gives an empty string,
// which lets the tests tell the two apart.
portal::Environment env_of(const Vars& vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end())
            return std::nullopt;
        return it->second;
    };
}

// The three settings without which loading fails. The trailing slash on the URL is relied on by
// the defaults test.
Vars minimal() {
    return {{"PORTAL_DATABASE_URL", "postgresql://portal@db/postgres"},
            {"SUPABASE_URL", "https://project.quorvel.test/"},
            {"SUPABASE_SECRET_KEY", "sb_secret_x"}};
}

// Works on a copy and replaces a value already present, so calls can be nested and the base set
// stays unchanged.
Vars with(Vars vars, const std::string& name, const std::string& value) {
    vars[name] = value;
    return vars;
}
Vars without(Vars vars, const std::string& name) {
    vars.erase(name);
    return vars;
}

TEST(PortalConfig, DefaultsAndTrailingSlashes) {
    const auto config = portal::load_config(env_of(minimal()));
    ASSERT_TRUE(config.ok()) << config.error();
    // The slash has to go before the issuer is built: otherwise it would contain "//auth/v1" and
    // not equal the issuer expected here.
    EXPECT_EQ(config->supabase_url, "https://project.quorvel.test");
    EXPECT_EQ(config->issuer(), "https://project.quorvel.test/auth/v1");
    EXPECT_EQ(config->host, "127.0.0.1");
    EXPECT_EQ(config->port, 8787);
    EXPECT_FALSE(config->jwt_secret);
    EXPECT_FALSE(config->ai);
}

TEST(PortalConfig, ListenAiAndSecretAreRead) {
    // The brackets only separate the IPv6 address from the port and are not part of the host. Port
    // 0 is a legal value, with which the system picks a free port.
    auto vars = with(minimal(), "PORTAL_LISTEN", "[::1]:0");
    vars = with(vars, "PORTAL_AI_URL", "http://127.0.0.1:9/v1/");
    vars = with(vars, "PORTAL_AI_KEY", "k");
    vars = with(vars, "PORTAL_AI_MODEL", "m");
    // Exactly 32 characters, the shortest secret accepted.
    vars = with(vars, "SUPABASE_JWT_SECRET", std::string(32, 's'));
    const auto config = portal::load_config(env_of(vars));
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config->host, "::1");
    EXPECT_EQ(config->port, 0);
    ASSERT_TRUE(config->ai);
    EXPECT_EQ(config->ai->base_url, "http://127.0.0.1:9/v1");
    EXPECT_EQ(config->jwt_secret, std::optional(std::string(32, 's')));
}

TEST(PortalConfig, MissingOrMalformedIsAClearError) {
    // An empty value counts as not set. The port must be a number to its last character, so "80x"
    // fails just as 70000 does. The last row sets all three AI values, because a lone one would
    // already be refused by the rule that they come together, before its URL is judged.
    const std::vector<std::pair<Vars, std::string>> cases = {
        {without(minimal(), "PORTAL_DATABASE_URL"), "PORTAL_DATABASE_URL is not set"},
        {with(minimal(), "PORTAL_DATABASE_URL", ""), "PORTAL_DATABASE_URL is not set"},
        {without(minimal(), "SUPABASE_URL"), "SUPABASE_URL is not set"},
        {with(minimal(), "SUPABASE_URL", "project.quorvel.test"),
         "SUPABASE_URL is not an http:// or https:// base URL"},
        {with(minimal(), "SUPABASE_URL", "ftp://project.quorvel.test"),
         "SUPABASE_URL is not an http:// or https:// base URL"},
        {with(minimal(), "SUPABASE_URL", "https://user@evil.test"),
         "SUPABASE_URL is not an http:// or https:// base URL"},
        {without(minimal(), "SUPABASE_SECRET_KEY"), "SUPABASE_SECRET_KEY is not set"},
        {with(minimal(), "SUPABASE_JWT_SECRET", "short"),
         "SUPABASE_JWT_SECRET is shorter than 32 characters"},
        {with(minimal(), "PORTAL_LISTEN", "8787"), "PORTAL_LISTEN must be HOST:PORT, got \"8787\""},
        {with(minimal(), "PORTAL_LISTEN", "127.0.0.1:70000"),
         "PORTAL_LISTEN has no port between 0 and 65535: \"127.0.0.1:70000\""},
        {with(minimal(), "PORTAL_LISTEN", "127.0.0.1:80x"),
         "PORTAL_LISTEN has no port between 0 and 65535: \"127.0.0.1:80x\""},
        {with(minimal(), "PORTAL_LISTEN", "127.0.0.1:"),
         "PORTAL_LISTEN has no port between 0 and 65535: \"127.0.0.1:\""},
        {with(minimal(), "PORTAL_AI_URL", "http://ai.test/v1"),
         "PORTAL_AI_URL, PORTAL_AI_KEY and PORTAL_AI_MODEL must be set together or not at all"},
        {with(with(with(minimal(), "PORTAL_AI_URL", "ai.test"), "PORTAL_AI_KEY", "k"),
              "PORTAL_AI_MODEL", "m"),
         "PORTAL_AI_URL is not an http:// or https:// base URL"},
    };
    for (const auto& [vars, message] : cases) {
        const auto config = portal::load_config(env_of(vars));
        ASSERT_FALSE(config.ok()) << message;
        EXPECT_EQ(config.error(), message);
    }
}

TEST(PortalRateLimiter, ABurstThenOneCallPerInterval) {
    portal::RateLimiter limiter(3, std::chrono::milliseconds(1000));
    // The time is passed to each call, so the test steps through hours without sleeping.
    const auto t0 = portal::RateLimiter::Clock::time_point{} + std::chrono::hours(1);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.allow("a", t0)) << i;
    EXPECT_FALSE(limiter.allow("a", t0));
    EXPECT_TRUE(limiter.allow("b", t0)) << "each user has a bucket of its own";
    // At 999 ms the next call has not been earned yet; at 1000 ms exactly one has, so the second
    // call at that instant is refused. The refused calls in between neither cost anything nor
    // restart the interval.
    EXPECT_FALSE(limiter.allow("a", t0 + std::chrono::milliseconds(999)));
    EXPECT_TRUE(limiter.allow("a", t0 + std::chrono::milliseconds(1000)));
    EXPECT_FALSE(limiter.allow("a", t0 + std::chrono::milliseconds(1000)));
    // After a long pause the bucket is full again, never fuller.
    const auto later = t0 + std::chrono::hours(1);
    // An hour at one call a second would earn thousands of calls, but the bucket stops at its size
    // of three.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.allow("a", later)) << i;
    EXPECT_FALSE(limiter.allow("a", later));
}

TEST(PortalSummaryImage, StrictBase64AndWebPOnly) {
    // The explicit length of 16 is needed because the header contains NUL bytes, at which a plain
    // C string would end. Eight more bytes make 24, and the RIFF size field holds 16, the length
    // after its first eight bytes.
    const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8L", 16) + std::string(8, 'x');
    struct Case {
        const char* what;
        std::string text;
        std::size_t max;
        bool decodes;
        bool webp;
    };
    // Decoding and the WebP check are separate verdicts: the GIF decodes but is no WebP, and the
    // next row is the same text without its padding, which is refused. Empty text decodes to zero
    // bytes, so it is left to the WebP check to reject it.
    const std::vector<Case> cases = {
        {"a WebP", "UklGRhAAAABXRUJQVlA4THh4eHh4eHh4", 100, true, true},
        {"a GIF", "R0lGODlhAQABAAAAACw=", 100, true, false},
        {"no padding", "R0lGODlhAQABAAAAACw", 100, false, false},
        {"URL-safe alphabet", "R0lGODlhAQABAAAAA_w=", 100, false, false},
        {"a line break", "R0lGODlh\nAQABAAAAACw=", 100, false, false},
        {"over the limit", "UklGRhAAAABXRUJQVlA4THh4eHh4eHh4", 10, false, false},
        {"empty", "", 100, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bytes = portal::decode_base64(c.text, c.max);
        EXPECT_EQ(bytes.has_value(), c.decodes);
        if (bytes) {
            // Only looked at when there are bytes; for refused text the webp column has no
            // meaning.
            EXPECT_EQ(portal::is_webp(*bytes), c.webp);
        }
    }
    // Compares the bytes themselves, so a decoder that stopped at a NUL would be noticed.
    EXPECT_EQ(*portal::decode_base64("UklGRhAAAABXRUJQVlA4THh4eHh4eHh4", 100), webp);
}

TEST(PortalSummaryAnswer, TheFirstChoicesTextOnly) {
    // Surrounding white space is trimmed first, so a text of blanks alone counts as no answer. An
    // error object, an empty choices list, a null content and JSON that is not an object all end
    // in nullopt instead of an exception.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"({"choices":[{"index":0,"message":{"role":"assistant","content":"  Editing a spreadsheet.\n"},"finish_reason":"stop"}]})",
         "Editing a spreadsheet."},
        {R"({"choices":[]})", std::nullopt},
        {R"({"choices":[{"message":{"content":null}}]})", std::nullopt},
        {R"({"choices":[{"message":{"content":"   "}}]})", std::nullopt},
        {R"({"error":{"message":"Rate limit reached","type":"requests"}})", std::nullopt},
        {"not json", std::nullopt},
        {R"([1])", std::nullopt},
    };
    for (const auto& [body, description] : cases)
        EXPECT_EQ(portal::description_of(body), description) << body;
    // Longer answers are cut, not refused: 5000 characters become 1000.
    const std::string long_text(5000, 'a');
    EXPECT_EQ(
        portal::description_of(R"({"choices":[{"message":{"content":")" + long_text + R"("}}]})")
            ->size(),
        1000u);
}

}  // namespace
