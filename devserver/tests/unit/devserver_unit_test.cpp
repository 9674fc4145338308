/*
 * Checks the devserver's building blocks by calling them directly, without starting a server.
 * Option parsing is tested for accepted values, defaults, environment fallbacks and refusals, and
 * its result is either a set of options or an error. The other tests cover token signing, object
 * path checks, page escaping and the keys under which requests are counted. Apart from the token
 * test, which keeps key files in a temporary folder, they work on in-memory values and can run in
 * any order.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "admin.hpp"
#include "jwt.hpp"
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
    // Zero is a valid reuse interval, whereas an access lifetime of zero is among the refused
    // inputs below.
    EXPECT_EQ(parsed->refresh_reuse_secs, 0);
    EXPECT_TRUE(parsed->allow_remote);

    const auto defaults = parse_options({});
    EXPECT_EQ(defaults->host, "127.0.0.1");
    EXPECT_EQ(defaults->port, 54321);
    EXPECT_EQ(defaults->access_ttl_secs, 3600);
    EXPECT_FALSE(defaults->admin_token);
    EXPECT_EQ(defaults->refresh_reuse_secs, 10);
    EXPECT_FALSE(defaults->allow_remote);

    // Each list must be refused as a whole: among them are an address without a port, a flag whose
    // value is missing, an unknown flag and a negative interval.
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

TEST(DevserverOptions, AuthFlagsAndTheirEnvironmentStandIns) {
    auto parsed = parse_options({"--jwt-key", "/k.pem", "--secret-key", "s", "--demo-password", "p",
                                 "--public-url", "https://auth.example/", "--otp-interval", "0"});
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->jwt_key_file, std::filesystem::path("/k.pem"));
    EXPECT_EQ(parsed->secret_key, "s");
    EXPECT_EQ(parsed->demo_password, "p");
    // The trailing slash of the given URL is dropped.
    EXPECT_EQ(parsed->public_url, "https://auth.example");
    EXPECT_EQ(parsed->otp_interval_secs, 0);

    const auto defaults = parse_options({});
    EXPECT_FALSE(defaults->jwt_key_file);
    EXPECT_FALSE(defaults->secret_key);
    EXPECT_FALSE(defaults->demo_password);
    EXPECT_FALSE(defaults->public_url);
    EXPECT_EQ(defaults->otp_interval_secs, 60);

    // Follows the contract of std::getenv, with nullptr for an unset name, so the test needn't
    // change the real process environment. The returned literals have static storage and outlive
    // the call.
    const auto env = [](const char* name) -> const char* {
        const std::string n = name;
        if (n == "QUORVEL_DEVSERVER_SECRET_KEY")
            return "env-secret";
        if (n == "QUORVEL_DEVSERVER_DEMO_PASSWORD")
            return "env-pass";
        return nullptr;
    };
    const auto from_env = parse_options({}, env);
    EXPECT_EQ(from_env->secret_key, "env-secret");
    EXPECT_EQ(from_env->demo_password, "env-pass");
    // A flag on the command line takes precedence over the environment value for the same setting.
    const auto flag_wins = parse_options({"--secret-key", "flag"}, env);
    EXPECT_EQ(flag_wins->secret_key, "flag");

    // An empty value is an error and does not count as unset. The last entry is refused because
    // the two keys are equal; either flag with a value of its own is accepted.
    const std::vector<std::vector<std::string>> bad = {
        {"--jwt-key", ""},
        {"--secret-key", ""},
        {"--demo-password", ""},
        {"--public-url", "ftp://x"},
        {"--public-url", "127.0.0.1"},
        {"--otp-interval", "-1"},
        {"--otp-interval", "soon"},
        {"--secret-key"},
        {"--publishable-key", "same", "--secret-key", "same"}};
    // The message checks the size first because one entry holds a flag with no value.
    for (const auto& args : bad)
        EXPECT_FALSE(parse_options(args)) << args[0] << " " << (args.size() > 1 ? args[1] : "");
}

TEST(DevserverJwt, SignedTokensVerifyOnlyUnchangedAndOnlyWithTheirKey) {
    // The process id in the name keeps test runs at the same time from sharing key files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("quorvel-jwt-unit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The first call creates a.pem and the third, on the same path, must load it. The matching
    // kid() values below prove that, and b.pem supplies an unrelated key.
    auto key = devserver::JwtKey::load_or_create(dir / "a.pem");
    auto other = devserver::JwtKey::load_or_create(dir / "b.pem");
    auto again = devserver::JwtKey::load_or_create(dir / "a.pem");
    ASSERT_TRUE(key && other && again);
    EXPECT_EQ(again->kid(), key->kid()) << "a kept key is read back, not replaced";
    EXPECT_NE(other->kid(), key->kid());

    // An "exp" of 5 lies five seconds after the 1970 epoch, long past, yet verify() returns the
    // claims: it judges the signature and not the lifetime.
    const nlohmann::json claims = {{"sub", "u"}, {"exp", 5}};
    const std::string token = key->sign(claims);
    EXPECT_EQ(key->verify(token), claims);
    EXPECT_EQ(again->verify(token), claims);
    EXPECT_FALSE(other->verify(token));
    const auto dot = token.find('.');
    // Keeps the header and the signature but swaps the payload between them: "h.p.s" becomes "h.",
    // the new payload, then ".s".
    const std::string forged_payload = token.substr(0, dot + 1) +
                                       devserver::base64url_encode(R"({"sub":"v","exp":5})") +
                                       token.substr(token.rfind('.'));
    EXPECT_FALSE(key->verify(forged_payload));
    EXPECT_FALSE(key->verify(token + "x"));
    // Cuts right after the last dot, leaving an empty signature. The next two checks use too few
    // and too many segments.
    EXPECT_FALSE(key->verify(token.substr(0, token.rfind('.') + 1)));
    EXPECT_FALSE(key->verify("a.b"));
    EXPECT_FALSE(key->verify(token + ".extra"));

    // Lengths 0 to 4 cover each remainder modulo 3, where the encoding's tail differs. The last
    // sample needs its explicit length because it contains a zero byte.
    const std::vector<std::string> samples = {"", "f", "fo", "foo",
                                              std::string("\xff\xfe\x00x", 4)};
    for (const auto& bytes : samples)
        EXPECT_EQ(devserver::base64url_decode(devserver::base64url_encode(bytes)), bytes);
    // Plus and slash belong to ordinary base64; the URL-safe alphabet has minus and underscore in
    // their place.
    EXPECT_FALSE(devserver::base64url_decode("a+b/"));
    std::filesystem::remove_all(dir);
}

TEST(DevserverOptions, OnlyLoopbackAddressesWithoutAllowRemote) {
    const std::pair<const char*, bool> hosts[] = {
        {"127.0.0.1", true}, {"127.1.2.3", true},     {"localhost", true},   {"::1", true},
        {"0.0.0.0", false},  {"192.168.1.5", false},  {"::", false},         {"127.0.0.256", false},
        {"127.0.0", false},  {"127.evil.com", false}, {"localhost.x", false}};
    for (const auto& [host, loopback] : hosts) {
        // For ::1 this gives "::1:0", so the port has to be split off at the last colon; the
        // address carries no brackets.
        const std::string listen = std::string(host) + ":0";
        EXPECT_EQ(parse_options({"--listen", listen}).ok(), loopback) << host;
        EXPECT_TRUE(parse_options({"--listen", listen, "--allow-remote"}).ok()) << host;
    }
}

TEST(DevserverObjectPaths, OnlyPlainRelativePathsPass) {
    // Dots are fine inside a name, but a segment that is "." or ".." is refused, as are empty
    // segments. Percent signs are refused as they stand, without decoding, and so are spaces,
    // backslashes and non-ASCII bytes.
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
    // Passed with an explicit length, because as a plain C string it would end at the zero byte
    // and be checked as "a".
    EXPECT_FALSE(devserver::validate_object_path(std::string_view("a\0b", 3)));
}

TEST(DevserverPages, EscapesEveryMarkupCharacter) {
    // The ampersand has to be handled before or together with the others; replacing it last would
    // turn "&lt;" into "&amp;lt;".
    EXPECT_EQ(devserver::html_escape(R"(<a href="x">'&'</a>)"),
              "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
    // An unescaped ampersand in the state would start a new query parameter, so it becomes %26,
    // and the space becomes %20.
    EXPECT_EQ(devserver::callback_url("s t&", "h"),
              "com.quorvel.app://auth/callback?state=s%20t%26&token_hash=h");
}

TEST(DevserverEndpoints, ObjectPathsAndIdsAreFoldedInStats) {
    // Folding the object's name into a star gives all uploads to a bucket one shared counter
    // instead of one per path.
    EXPECT_EQ(devserver::endpoint_key("POST", "/storage/v1/object/tracker-screenshots/a/b.webp"),
              "POST /storage/v1/object/tracker-screenshots/*");
    EXPECT_EQ(devserver::endpoint_key("PATCH", "/api/tracker/contracts/abc"),
              "PATCH /api/tracker/contracts/*");
    EXPECT_EQ(devserver::endpoint_key("GET", "/rest/v1/contracts"), "GET /rest/v1/contracts");
    // For signing requests the star replaces the bucket too, so the key ends right after "sign/".
    EXPECT_EQ(devserver::endpoint_key("GET", "/storage/v1/object/sign/tracker-screenshots/a.webp"),
              "GET /storage/v1/object/sign/*");
}
