#include <gtest/gtest.h>

#include "admin.hpp"
#include "options.hpp"
#include "pages.hpp"
#include "storage.hpp"

using devserver::parse_options;

TEST(DevserverOptions, ParsesTheDocumentedFlags) {
    auto parsed = parse_options({"--listen", "0.0.0.0:0", "--data", "/tmp/d", "--seed", "demo",
                                 "--publishable-key", "k", "--admin-token=t", "--access-ttl", "5",
                                 "--refresh-reuse-interval", "0", "--allow-remote"});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->host, "0.0.0.0");
    EXPECT_EQ(parsed->port, 0);
    EXPECT_EQ(parsed->data_dir, "/tmp/d");
    EXPECT_TRUE(parsed->seed_demo);
    EXPECT_EQ(parsed->publishable_key, "k");
    EXPECT_EQ(parsed->admin_token, "t");
    EXPECT_EQ(parsed->access_ttl_secs, 5);
    EXPECT_EQ(parsed->refresh_reuse_secs, 0);
    EXPECT_TRUE(parsed->allow_remote);

    const auto defaults = parse_options({});
    EXPECT_EQ(defaults->host, "127.0.0.1");
    EXPECT_EQ(defaults->port, 54321);
    EXPECT_EQ(defaults->access_ttl_secs, 3600);
    EXPECT_FALSE(defaults->admin_token);
    EXPECT_EQ(defaults->refresh_reuse_secs, 10);
    EXPECT_FALSE(defaults->allow_remote);

    const std::vector<std::vector<std::string>> bad = {{"--listen", "nohost"},
                                                       {"--listen", "h:99999"},
                                                       {"--seed", "prod"},
                                                       {"--access-ttl", "0"},
                                                       {"--access-ttl"},
                                                       {"--frobnicate", "1"},
                                                       {"--refresh-reuse-interval", "-1"}};
    for (const auto& args : bad)
        EXPECT_FALSE(parse_options(args)) << args[0];
}

TEST(DevserverOptions, OnlyLoopbackAddressesWithoutAllowRemote) {
    const std::pair<const char*, bool> hosts[] = {
        {"127.0.0.1", true}, {"127.1.2.3", true},     {"localhost", true},   {"::1", true},
        {"0.0.0.0", false},  {"192.168.1.5", false},  {"::", false},         {"127.0.0.256", false},
        {"127.0.0", false},  {"127.evil.com", false}, {"localhost.x", false}};
    for (const auto& [host, loopback] : hosts) {
        const std::string listen = std::string(host) + ":0";
        EXPECT_EQ(parse_options({"--listen", listen}).ok(), loopback) << host;
        EXPECT_TRUE(parse_options({"--listen", listen, "--allow-remote"}).ok()) << host;
    }
}

TEST(DevserverObjectPaths, OnlyPlainRelativePathsPass) {
    const std::pair<const char*, bool> cases[] = {
        {"11111111-1111-4111-8111-111111111111/2026-03-14/a-thumb.webp", true},
        {"a/b_c.d", true},
        {"../x", false},
        {"a/../x", false},
        {"a/./x", false},
        {"/a", false},
        {"a//b", false},
        {"a/", false},
        {"", false},
        {"a/%2e%2e/b", false},
        {"a\\b", false},
        {"a b", false},
        {"a/..", false},
        {"a/\xc3\xa9", false},
    };
    for (const auto& [path, ok] : cases) {
        EXPECT_EQ(static_cast<bool>(devserver::validate_object_path(path)), ok) << path;
    }
    EXPECT_FALSE(devserver::validate_object_path(std::string_view("a\0b", 3)));
}

TEST(DevserverPages, EscapesEveryMarkupCharacter) {
    EXPECT_EQ(devserver::html_escape(R"(<a href="x">'&'</a>)"),
              "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
    EXPECT_EQ(devserver::callback_url("s t&", "h"),
              "com.quorvel.app://auth/callback?state=s%20t%26&token_hash=h");
}

TEST(DevserverEndpoints, ObjectPathsAndIdsAreFoldedInStats) {
    EXPECT_EQ(devserver::endpoint_key("POST", "/storage/v1/object/tracker-screenshots/a/b.webp"),
              "POST /storage/v1/object/tracker-screenshots/*");
    EXPECT_EQ(devserver::endpoint_key("PATCH", "/api/tracker/contracts/abc"),
              "PATCH /api/tracker/contracts/*");
    EXPECT_EQ(devserver::endpoint_key("GET", "/rest/v1/contracts"), "GET /rest/v1/contracts");
}
