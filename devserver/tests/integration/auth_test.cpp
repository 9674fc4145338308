/*
 * Drives a running devserver over HTTP and checks how access and refresh tokens are issued,
 * renewed, expired and revoked. Tests construct their own DevserverProcess, sign in through it and
 * then pass the returned tokens to small request helpers. Reading the contracts route serves as
 * the probe for a live access token, while a refresh call tells whether a refresh token is still
 * accepted. A successful refresh replaces the token it was given, so the order of calls within a
 * test is part of what is being tested.
 */
#include <gtest/gtest.h>

#include <thread>

#include "devserver_process.hpp"

using nlohmann::json;
using quorvel_devserver_test::DevserverConfig;
using quorvel_devserver_test::DevserverProcess;

namespace {

// The result is returned unjudged and is empty when no response arrived, so callers must test it
// before reading the status.
httplib::Result verify(const DevserverProcess& server, const std::string& hash) {
    const json body = {{"type", "magiclink"}, {"token_hash", hash}};
    return server.client().Post("/auth/v1/verify", server.supabase_headers(), body.dump(),
                                "application/json");
}

httplib::Result refresh(const DevserverProcess& server, const std::string& token) {
    const json body = {{"refresh_token", token}};
    return server.client().Post("/auth/v1/token?grant_type=refresh_token",
                                server.supabase_headers(), body.dump(), "application/json");
}

// Turns a plain read into a liveness check for an access token: 200 means accepted, 401 refused. A
// failed transfer becomes -1, which matches no HTTP status, so the caller's comparison fails
// instead of an empty result being dereferenced.
int contracts_status(const DevserverProcess& server, const std::string& access_token) {
    auto res =
        server.client().Get("/rest/v1/contracts?select=id", server.supabase_headers(access_token));
    return res ? res->status : -1;
}

bool is_json_object(const std::string& body) {
    // The third argument switches off parse exceptions, so malformed or empty text yields a
    // discarded value. An array or a bare string parses but still counts as false.
    const auto parsed = json::parse(body, nullptr, false);
    return !parsed.is_discarded() && parsed.is_object();
}

}  // namespace

TEST(DevserverAuth, EverySupabaseRequestNeedsTheRightApiKey) {
    DevserverProcess server;
    // One valid bearer token goes into every request below, which leaves the apikey header as the
    // only thing that differs between cases.
    const auto pair = server.sign_in();
    struct Case {
        const char* name;
        std::optional<std::string> apikey;
        // 401 means the key must be refused on every endpoint; otherwise the endpoint's own
        // ok_status applies.
        int expected;
    };
    const Case cases[] = {{"missing", std::nullopt, 401},
                          {"wrong", "not-the-key", 401},
                          {"right", "test-publishable-key", 200}};
    struct Endpoint {
        const char* method;
        const char* path;
        // The answer expected once the key is accepted, which need not be a success: an unknown
        // token_hash gives 403, and that still proves the request got past the key check.
        int ok_status;
    };
    const Endpoint endpoints[] = {{"GET", "/rest/v1/contracts?select=id", 200},
                                  {"POST", "/auth/v1/verify", 403},
                                  {"DELETE",
                                   "/storage/v1/object/tracker-screenshots/"
                                   "11111111-1111-4111-8111-111111111111/x.webp",
                                   400}};  // the storage form of a missing object
    for (const auto& c : cases) {
        for (const auto& e : endpoints) {
            httplib::Headers headers = {{"Authorization", "Bearer " + pair.access_token}};
            // With nullopt the header is left out entirely, which is a different request from one
            // carrying an empty key.
            if (c.apikey)
                headers.emplace("apikey", *c.apikey);
            // Building the request by hand lets one code path send GET, POST and DELETE with
            // identical headers.
            httplib::Request req;
            req.method = e.method;
            req.path = e.path;
            req.headers = headers;
            if (std::string(e.method) == "POST") {
                req.body = R"({"type":"magiclink","token_hash":"unknown"})";
                req.set_header("Content-Type", "application/json");
            }
            auto res = server.client().send(req);
            ASSERT_TRUE(res) << c.name << " " << e.path;
            // For example, the DELETE expects 401 with the wrong key but 400 with the right one.
            EXPECT_EQ(res->status, c.expected == 401 ? 401 : e.ok_status)
                << c.name << " " << e.path;
            if (res->status == 401) {
                EXPECT_TRUE(is_json_object(res->body)) << res->body;
            }
        }
    }
}

TEST(DevserverAuth, MagicLinkWorksOnceAndBadRequestsGetJsonErrors) {
    DevserverProcess server;
    const std::string hash = server.magic_link();
    // Redeeming the link here also puts the hash into the used state that the first bad body
    // relies on.
    auto first = verify(server, hash);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    const auto pair = json::parse(first->body);
    EXPECT_EQ(pair["token_type"], "bearer");
    EXPECT_EQ(pair["expires_in"], 3600);
    EXPECT_GE(pair["access_token"].get<std::string>().size(), 43u);
    EXPECT_NE(pair["access_token"], pair["refresh_token"]);

    // The signup entry takes a new, unspent link, so only its type can cause the refusal. The last
    // two cover a missing token_hash and valid JSON that is not an object.
    const json bad_bodies[] = {
        {{"type", "magiclink"}, {"token_hash", hash}},    // used
        {{"type", "magiclink"}, {"token_hash", "nope"}},  // unknown
        {{"type", "signup"}, {"token_hash", server.magic_link()}},
        {{"type", "magiclink"}},
        json::array(),
    };
    for (const auto& body : bad_bodies) {
        auto res = server.client().Post("/auth/v1/verify", server.supabase_headers(), body.dump(),
                                        "application/json");
        ASSERT_TRUE(res);
        // Any status from 400 to 499 passes; the exact code is left open, but a server error fails
        // the test.
        EXPECT_GE(res->status, 400) << body.dump();
        EXPECT_LT(res->status, 500) << body.dump();
        EXPECT_TRUE(is_json_object(res->body)) << res->body;
    }
}

// Not a passive check: a 200 means the token has just been exchanged for a new one. No response
// gives -1.
int refresh_status(const DevserverProcess& server, const std::string& token) {
    auto res = refresh(server, token);
    return res ? res->status : -1;
}

TEST(DevserverAuth, RefreshRotatesAndAnUnknownTokenGives400) {
    DevserverProcess server;
    const auto pair = server.sign_in();
    auto rotated = refresh(server, pair.refresh_token);
    ASSERT_TRUE(rotated);
    ASSERT_EQ(rotated->status, 200) << rotated->body;
    const auto next = json::parse(rotated->body);
    EXPECT_NE(next["refresh_token"], pair.refresh_token);
    EXPECT_EQ(contracts_status(server, next["access_token"]), 200);
    EXPECT_EQ(refresh_status(server, "unknown-token"), 400);

    auto again = refresh(server, next["refresh_token"]);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    // Three refresh calls were made, but the one with the unknown token got 400 and is not
    // counted, which leaves 2.
    EXPECT_EQ(server.admin_get("/__admin/stats")["refreshes"], 2);
}

// A client that lost the answer of its renewal may send the just-replaced token again within
// the reuse interval and gets the current refresh token back; any other spent token looks like
// a stolen one and revokes the whole family.
TEST(DevserverAuth, AReusedRefreshTokenGetsTheCurrentPairOrRevokesTheFamily) {
    DevserverProcess server;
    const auto pair = server.sign_in();
    const auto next = json::parse(refresh(server, pair.refresh_token)->body);

    auto retried = refresh(server, pair.refresh_token);
    ASSERT_TRUE(retried);
    ASSERT_EQ(retried->status, 200) << retried->body;
    const auto current = json::parse(retried->body);
    // The repeat hands back the same refresh token with a new access token, so both answers lead
    // into one chain instead of splitting it.
    EXPECT_EQ(current["refresh_token"], next["refresh_token"]);
    EXPECT_NE(current["access_token"], next["access_token"]);
    EXPECT_EQ(contracts_status(server, current["access_token"]), 200);

    // The current token rotates once more; the first one is now two generations old.
    const auto third = json::parse(refresh(server, next["refresh_token"])->body);
    // The chain is now first, next, third. Repeating the first token succeeded while next was
    // current, but fails once third has replaced next.
    auto stolen = refresh(server, pair.refresh_token);
    ASSERT_TRUE(stolen);
    EXPECT_EQ(stolen->status, 400);
    EXPECT_NE(stolen->body.find("Already Used"), std::string::npos) << stolen->body;
    // Nothing has spent the third token yet, so its 400 can only come from the revocation. Probing
    // it before the reuse above would have rotated it and spoiled the check.
    EXPECT_EQ(refresh_status(server, third["refresh_token"]), 400);
    EXPECT_EQ(refresh_status(server, next["refresh_token"]), 400);

    // Outside the interval the just-replaced token revokes the family too.
    DevserverConfig strict;
    // The interval is a start-up argument, so this part needs a second server.
    strict.extra_args = {"--refresh-reuse-interval", "0"};
    DevserverProcess no_reuse(strict);
    const auto first = no_reuse.sign_in();
    const auto second = json::parse(refresh(no_reuse, first.refresh_token)->body);
    // Lets measurable time pass, so the repeat falls clearly after an interval of zero length.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(refresh_status(no_reuse, first.refresh_token), 400);
    EXPECT_EQ(refresh_status(no_reuse, second["refresh_token"]), 400);
}

TEST(DevserverAuth, ExpiredOrUnknownAccessTokensGive401Everywhere) {
    DevserverConfig config;
    // A lifetime of one second keeps the test short; the 1300 ms sleep below overshoots it by 300
    // ms, and the first status check has to finish before it runs out.
    config.access_ttl_secs = 1;
    DevserverProcess server(config);
    const auto pair = server.sign_in();
    EXPECT_EQ(pair.expires_in, 1);
    EXPECT_EQ(contracts_status(server, pair.access_token), 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(contracts_status(server, pair.access_token), 401);
    EXPECT_EQ(contracts_status(server, "made-up-token"), 401);
    // The tracker route must refuse the expired token just as the REST route does.
    auto portal =
        server.client().Post("/api/tracker/session", DevserverProcess::bearer(pair.access_token),
                             "{}", "application/json");
    ASSERT_TRUE(portal);
    EXPECT_EQ(portal->status, 401);
    // The refresh token still buys a working pair.
    auto res = refresh(server, pair.refresh_token);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    // The new access token is used at once, because it comes from the same server with its
    // one-second lifetime.
    EXPECT_EQ(contracts_status(server, json::parse(res->body)["access_token"]), 200);
}

TEST(DevserverAuth, AdminExpiryEndsEveryIssuedAccessToken) {
    DevserverProcess server;
    const auto a = server.sign_in();
    // A second user shows that the expiry is not limited to one account.
    const auto b = server.sign_in("other@quorvel.test");
    server.expire_access_tokens();
    EXPECT_EQ(contracts_status(server, a.access_token), 401);
    EXPECT_EQ(contracts_status(server, b.access_token), 401);
    // Expiry hits only tokens issued before the call; a later sign-in works normally.
    const auto fresh = server.sign_in();
    EXPECT_EQ(contracts_status(server, fresh.access_token), 200);
}

TEST(DevserverAuth, ANewerSignInSupersedesTheOlderDeviceSession) {
    DevserverProcess server;
    // A superseded session still answers 200 and is told apart by the status field in the body. A
    // failed transfer or any other HTTP status is folded into "error", so the JSON is parsed only
    // for a 200.
    const auto status_of = [&](const std::string& token) {
        auto res = server.client().Post("/api/tracker/session", DevserverProcess::bearer(token),
                                        "{}", "application/json");
        return res && res->status == 200 ? json::parse(res->body)["status"].get<std::string>()
                                         : std::string("error");
    };
    const auto first = server.sign_in();
    EXPECT_EQ(status_of(first.access_token), "current");
    const auto second = server.sign_in();
    EXPECT_EQ(status_of(first.access_token), "superseded");
    EXPECT_EQ(status_of(second.access_token), "current");
    // A refreshed pair stays in its session; another user's sign-in changes nothing here.
    auto rotated = refresh(server, second.refresh_token);
    ASSERT_TRUE(rotated);
    // Signing in the other user between the rotation and the check makes the single "current"
    // below cover both claims.
    server.sign_in("other@quorvel.test");
    EXPECT_EQ(status_of(json::parse(rotated->body)["access_token"]), "current");

    const auto rotated_pair = json::parse(rotated->body);
    auto released = server.client().Delete("/api/tracker/session",
                                           DevserverProcess::bearer(rotated_pair["access_token"]));
    ASSERT_TRUE(released);
    EXPECT_EQ(released->status, 200);
    EXPECT_TRUE(is_json_object(released->body));
    // A released session's tokens die with it: a copied pair is worthless after sign-out.
    EXPECT_EQ(contracts_status(server, rotated_pair["access_token"]), 401);
    EXPECT_EQ(status_of(rotated_pair["access_token"]), "error");
    EXPECT_EQ(refresh_status(server, rotated_pair["refresh_token"]), 400);
}

// POST /auth/v1/logout ends sessions by scope; GET /auth/v1/user answers for a live token.
TEST(DevserverAuth, LogoutEndsSessionsByScopeAndUserAnswers) {
    struct Case {
        const char* scope;  // nullptr: none given, which means "global"
        bool caller_lives;
        bool other_lives;
    };
    const Case cases[] = {{"local", false, true},
                          {"others", true, false},
                          {"global", false, false},
                          {nullptr, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope ? c.scope : "(none)");
        // Logout changes server state, so each scope starts with a new server holding two sessions
        // of one user and one of a stranger.
        DevserverProcess server;
        const auto caller = server.sign_in();
        const auto other = server.sign_in();
        const auto stranger = server.sign_in("stranger@quorvel.test");
        const std::string path =
            std::string("/auth/v1/logout") + (c.scope ? std::string("?scope=") + c.scope : "");
        auto res = server.client().Post(path.c_str(), server.supabase_headers(caller.access_token),
                                        "", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 204) << res->body;
        const auto lives = [&](const quorvel_devserver_test::SignIn& pair) {
            return contracts_status(server, pair.access_token) == 200;
        };
        EXPECT_EQ(lives(caller), c.caller_lives);
        EXPECT_EQ(lives(other), c.other_lives);
        // Even the global scope stops at the caller's own account.
        EXPECT_TRUE(lives(stranger));
        // Logout must end both halves of a pair. With "local", the caller's access token gives 401
        // and its refresh token 400, while the other session still gets 200 for both.
        EXPECT_EQ(refresh_status(server, caller.refresh_token), c.caller_lives ? 200 : 400);
        EXPECT_EQ(refresh_status(server, other.refresh_token), c.other_lives ? 200 : 400);
    }

    DevserverProcess server;
    const auto pair = server.sign_in();
    auto user = server.client().Get("/auth/v1/user", server.supabase_headers(pair.access_token));
    ASSERT_TRUE(user);
    ASSERT_EQ(user->status, 200);
    const auto body = json::parse(user->body);
    EXPECT_EQ(body["email"], quorvel_devserver_test::kDemoEmail);
    EXPECT_EQ(body["id"].get<std::string>().size(), 36u);
    // This route separates two cases: no user token passed gives 401, an unknown one 403. The
    // contracts route answers 401 for an unknown token.
    EXPECT_EQ(server.client().Get("/auth/v1/user", server.supabase_headers())->status, 401);
    EXPECT_EQ(server.client().Get("/auth/v1/user", server.supabase_headers("made-up"))->status,
              403);
    auto bad_scope =
        server.client().Post("/auth/v1/logout?scope=everyone",
                             server.supabase_headers(pair.access_token), "", "application/json");
    // An unrecognised scope is refused and must end nothing, unlike an absent one, which acts as
    // global.
    EXPECT_EQ(bad_scope->status, 400);
    EXPECT_EQ(contracts_status(server, pair.access_token), 200);
}
