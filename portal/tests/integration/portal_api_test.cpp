// quorvel-portal end to end: the real binary on a real PostgreSQL 15 with the migrations,
// tokens minted with keys the test serves as the auth service's JWKS, and a stand-in of the
// summary model. Device sessions, the AI switch, consents and summaries, each also as an
// attacker would call them.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <regex>

#include "backend.hpp"
#include "portal_suite.hpp"

namespace portal_test {
namespace {

using nlohmann::json;

// A small lossless WebP (RIFF, WEBP, VP8L), Base64 with padding.
const std::string kWebp = "UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA==";
const std::string kGif = "R0lGODlhAQABAIAAAP///wAAACwAAAAAAQABAAACAkQBADs=";

struct Answer {
    int status = 0;
    json body;
    std::string cache_control;
};

class PortalApi : public PortalSuite<PortalApi> {
  protected:
    static Answer call(const std::string& method, const std::string& path, const std::string& token,
                       const std::optional<std::string>& body) {
        httplib::Request req;
        req.method = method;
        req.path = path;
        if (!token.empty())
            req.set_header("Authorization", "Bearer " + token);
        if (body) {
            req.body = *body;
            req.set_header("Content-Type", "application/json");
        }
        auto res = portal_->client().send(req);
        if (!res)
            return {};
        Answer a{res->status, json::parse(res->body, nullptr, false),
                 res->get_header_value("Cache-Control")};
        EXPECT_EQ(a.cache_control, "no-store") << method << " " << path;
        EXPECT_FALSE(a.body.is_discarded()) << "every answer is JSON: " << res->body;
        return a;
    }
    static Answer post(const std::string& path, const std::string& token, const json& body) {
        return call("POST", path, token, body.dump());
    }
};

TEST_F(PortalApi, TheNewestSignInTakesTheAccountAndAReleaseEndsIt) {
    const auto first = backend_->sign_in(kUserB);
    const auto second = backend_->sign_in(kUserB);
    const auto check = [](const std::string& token) {
        return post("/api/tracker/session", token, json::object());
    };
    EXPECT_EQ(check(first).body, json({{"status", "current"}}));
    EXPECT_EQ(check(first).body, json({{"status", "current"}}));
    EXPECT_EQ(check(second).body, json({{"status", "current"}}));
    EXPECT_EQ(check(first).body, json({{"status", "superseded"}}));

    const auto released = call("DELETE", "/api/tracker/session", second, "{}");
    EXPECT_EQ(released.status, 200);
    EXPECT_EQ(released.body, json::object());
    const auto logouts = backend_->auth().logouts();
    ASSERT_FALSE(logouts.empty());
    EXPECT_EQ(logouts.back().token, second) << "the logout is made with the user's own token";
    EXPECT_EQ(logouts.back().apikey, kSecretKey);
    EXPECT_EQ(logouts.back().scope, "local") << "only this device's auth session ends";

    const auto after = check(second);
    EXPECT_EQ(after.status, 401) << after.body;
    EXPECT_EQ(check(first).body, json({{"status", "superseded"}}));
    EXPECT_EQ(backend_->sql("select count(*) from tracker_device_sessions where user_id = '" +
                            std::string(kUserB) + "'"),
              "0");
}

TEST_F(PortalApi, TheAiSwitchWorksOnlyOnTheCallersOwnContract) {
    const auto a = backend_->sign_in(kUserA);
    const std::string base = "/api/tracker/contracts/";
    const auto own = call("PATCH", base + kPlainContractA, a, R"({"aiSummaryEnabled":true})");
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.body, json({{"id", kPlainContractA}, {"aiSummaryEnabled", true}}));
    EXPECT_EQ(backend_->sql("select ai_summary_enabled from contracts where id = '" +
                            std::string(kPlainContractA) + "'"),
              "t");
    EXPECT_EQ(call("PATCH", base + kPlainContractA, a, R"({"aiSummaryEnabled":false})").body,
              json({{"id", kPlainContractA}, {"aiSummaryEnabled", false}}));

    struct Case {
        const char* what;
        std::string path;
        std::string body;
        int status;
    };
    const std::vector<Case> cases = {
        {"another user's contract", base + kContractB, R"({"aiSummaryEnabled":false})", 404},
        {"an unknown contract", base + "99999999-9999-4999-8999-999999999999",
         R"({"aiSummaryEnabled":true})", 404},
        {"a SQL-looking id", base + "1'%20or%20'1'%3D'1", R"({"aiSummaryEnabled":false})", 400},
        {"a SQL-looking id, unescaped", base + "x';update%20contracts%20set%20title='x';--",
         R"({"aiSummaryEnabled":false})", 400},
        {"an id in upper case", base + "A0000000-0000-4000-8000-0000000000A2",
         R"({"aiSummaryEnabled":false})", 400},
        {"malformed JSON", base + kPlainContractA, R"({"aiSummaryEnabled":)", 400},
        {"a text for the flag", base + kPlainContractA, R"({"aiSummaryEnabled":"true"})", 400},
        {"no flag", base + kPlainContractA, R"({})", 400},
        {"an array", base + kPlainContractA, R"([true])", 400},
    };
    for (const auto& c : cases) {
        const auto answer = call("PATCH", c.path, a, c.body);
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
    }
    EXPECT_EQ(backend_->sql("select string_agg(title || '=' || ai_summary_enabled::text, ',' "
                            "order by title) from contracts"),
              "A plain=false,A with AI=true,B=true")
        << "no contract changed";
}

TEST_F(PortalApi, ConsentIsRecordedOncePerDocumentAndUser) {
    const auto a = backend_->sign_in(kUserA);
    const auto first = post("/api/portal/consent", a, {{"documents", {"capture", "terms"}}});
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, json({{"recorded", {"capture", "terms"}}}));
    const auto accepted = backend_->sql(
        "select accepted_at from policy_consents where document = 'capture' and user_id = '" +
        std::string(kUserA) + "'");
    EXPECT_EQ(post("/api/portal/consent", a, {{"documents", {"capture"}}}).status, 200);
    EXPECT_EQ(backend_->sql("select string_agg(document, ',' order by document) from "
                            "policy_consents where user_id = '" +
                            std::string(kUserA) + "'"),
              "capture,terms");
    EXPECT_EQ(backend_->sql("select accepted_at from policy_consents where document = 'capture' "
                            "and user_id = '" +
                            std::string(kUserA) + "'"),
              accepted)
        << "the first acceptance is kept";

    const std::vector<std::pair<const char*, std::string>> bad = {
        {"no documents", R"({"documents":[]})"},
        {"not an array", R"({"documents":"capture"})"},
        {"an empty name", R"({"documents":[""]})"},
        {"a number", R"({"documents":[1]})"},
        {"a NUL in a name", R"({"documents":["a\u0000b"]})"},
        {"malformed JSON", R"({"documents":["capture")"},
        {"a name of 201 characters", R"({"documents":[")" + std::string(201, 'x') + R"("]})"},
    };
    for (const auto& [what, body] : bad) {
        const auto answer = call("POST", "/api/portal/consent", a, body);
        EXPECT_EQ(answer.status, 400) << what << ": " << answer.body;
    }
    // Quotes and backslashes reach the database as data.
    const auto odd = post("/api/portal/consent", a, {{"documents", {"a\"b\\c}{,'"}}});
    EXPECT_EQ(odd.body, json({{"recorded", {"a\"b\\c}{,'"}}}));
    EXPECT_EQ(backend_->sql("select count(*) from policy_consents where document = 'a\"b\\c}{,'''"),
              "1");
    EXPECT_EQ(backend_->sql("select count(*) from policy_consents where user_id = '" +
                            std::string(kUserB) + "'"),
              "0");
}

TEST_F(PortalApi, SummariesAskTheModelOnlyForTheCallersContractWithSummariesOn) {
    const auto a = backend_->sign_in(kUserA);
    backend_->model().set_mode("ok");
    const int calls_before = backend_->model().calls;
    const auto ok =
        post("/api/tracker/summarize", a, {{"contractId", kAiContractA}, {"image", kWebp}});
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.body, json({{"description", "Editing a spreadsheet of invoices."}}));
    EXPECT_EQ(backend_->model().last_image_url(), "data:image/webp;base64," + kWebp);

    struct Case {
        const char* what;
        json body;
        int status;
    };
    const std::vector<Case> cases = {
        {"switched off", {{"contractId", kPlainContractA}, {"image", kWebp}}, 403},
        {"another user's contract", {{"contractId", kContractB}, {"image", kWebp}}, 404},
        {"not a picture of WebP", {{"contractId", kAiContractA}, {"image", kGif}}, 400},
        {"not Base64", {{"contractId", kAiContractA}, {"image", "%%%%"}}, 400},
        {"no image", {{"contractId", kAiContractA}}, 400},
        {"a bad contract id", {{"contractId", "1 or 1=1"}, {"image", kWebp}}, 400},
        {"a bad block id", {{"contractId", kAiContractA}, {"blockId", 7}, {"image", kWebp}}, 400},
    };
    for (const auto& c : cases) {
        const auto answer = post("/api/tracker/summarize", a, c.body);
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
    }
    EXPECT_EQ(backend_->model().calls, calls_before + 1) << "only the good request reached it";

    // The model's failures are JSON errors.
    for (const char* mode : {"unauthorized", "rate_limited", "server_error", "garbage"}) {
        backend_->model().set_mode(mode);
        const auto failed =
            post("/api/tracker/summarize", a, {{"contractId", kAiContractA}, {"image", kWebp}});
        EXPECT_EQ(failed.status, 502) << mode << ": " << failed.body;
        EXPECT_TRUE(failed.body.contains("message")) << mode;
    }
    backend_->model().set_mode("ok");
    EXPECT_EQ(portal_->log().find(kWebp), std::string::npos) << "the image is never logged";
}

TEST_F(PortalApi, SummariesAreLimitedPerUser) {
    const auto b = backend_->sign_in(kUserB);
    const auto a = backend_->sign_in(kUserA);
    backend_->model().set_mode("ok");
    int limited = 0;
    for (int i = 0; i < 12; ++i) {
        const auto answer =
            post("/api/tracker/summarize", b, {{"contractId", kContractB}, {"image", kWebp}});
        if (answer.status == 429)
            ++limited;
        else
            EXPECT_EQ(answer.status, 200) << answer.body;
    }
    EXPECT_GE(limited, 1) << "twelve summaries at once are more than the burst";
    EXPECT_LE(limited, 2);
    EXPECT_NE(
        post("/api/tracker/summarize", a, {{"contractId", kAiContractA}, {"image", kWebp}}).status,
        429)
        << "another user has a budget of its own";
}

TEST_F(PortalApi, ASlowModelIsCutOffWithAJsonError) {
    const auto a = backend_->sign_in(kUserA);
    backend_->model().set_mode("slow");
    const auto started = std::chrono::steady_clock::now();
    const auto answer =
        post("/api/tracker/summarize", a, {{"contractId", kAiContractA}, {"image", kWebp}});
    const auto waited = std::chrono::steady_clock::now() - started;
    backend_->model().set_mode("ok");
    EXPECT_EQ(answer.status, 502) << answer.body;
    EXPECT_LT(waited, std::chrono::seconds(15)) << "below the application's own time-out";
}

// curl asks "Expect: 100-continue" before a large body; the interim answer must not start the
// final answer's deadline, or a summary that takes longer than that deadline is lost.
TEST_F(PortalApi, AnInterimContinueDoesNotShortenTheAnswersDeadline) {
    const auto a = backend_->sign_in(kUserA);
    backend_->model().slow_ms = 10500;  // past the 10 s answer deadline, within the model's 12 s
    backend_->model().set_mode("slow");
    httplib::Headers headers = {{"Authorization", "Bearer " + a}, {"Expect", "100-continue"}};
    auto res = portal_->client().Post("/api/tracker/summarize", headers,
                                      json{{"contractId", kAiContractA}, {"image", kWebp}}.dump(),
                                      "application/json");
    backend_->model().set_mode("ok");
    backend_->model().slow_ms = 14000;
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << res->body;
}

TEST_F(PortalApi, WithoutAModelSummariesAnswerAJsonError) {
    PortalProcess bare(backend_->env(false));
    const auto token = backend_->sign_in(kUserA);
    httplib::Headers headers = {{"Authorization", "Bearer " + token}};
    auto res = bare.client().Post("/api/tracker/summarize", headers,
                                  json{{"contractId", kAiContractA}, {"image", kWebp}}.dump(),
                                  "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_FALSE(json::parse(res->body, nullptr, false).is_discarded()) << res->body;
}

TEST_F(PortalApi, OnlyVerifiedUserTokensAreServed) {
    const auto& m = backend_->minter();
    auto claims = m.claims(kUserA, new_uuid());
    auto with = [](json c, const std::string& key, json value) {
        c[key] = std::move(value);
        return c;
    };
    const std::vector<std::pair<const char*, std::string>> tokens = {
        {"no token", ""},
        {"forged", m.es256_forged(claims)},
        {"expired", m.es256(with(claims, "exp", now_secs() - 10))},
        {"wrong kid", m.es256(claims, "unknown-kid")},
        {"alg none", TokenMinter::unsigned_token(claims)},
        {"key confusion", TokenMinter::hs256({{"alg", "HS256"}, {"kid", TokenMinter::kEcKid}},
                                             claims, m.ec_public_pem())},
        {"anon", m.es256(with(with(claims, "role", "anon"), "aud", "anon"))},
        {"service role", m.es256(with(claims, "role", "service_role"))},
        {"another issuer", m.es256(with(claims, "iss", "http://evil.test/auth/v1"))},
        {"garbage", "not.a.token"},
    };
    for (const auto& [what, token] : tokens) {
        const auto answer = post("/api/tracker/session", token, json::object());
        EXPECT_EQ(answer.status, 401) << what << ": " << answer.body;
    }
    EXPECT_EQ(post("/api/tracker/session", m.rs256(claims), json::object()).status, 200)
        << "an RS256 key of the JWKS is accepted";
    EXPECT_EQ(call("PATCH", std::string("/api/tracker/contracts/") + kContractB, m.rs256(claims),
                   R"({"aiSummaryEnabled":true})")
                  .status,
              404);
    const std::regex refused(R"(POST /api/tracker/session 401 \d+ms)");
    const std::regex patched(R"(PATCH /api/tracker/contracts/\{contractId\} 404 \d+ms)");
    portal_->log_matching(refused);
    const auto log = portal_->log_matching(patched);
    EXPECT_TRUE(std::regex_search(log, refused)) << log;
    EXPECT_TRUE(std::regex_search(log, patched)) << "the route template, never the id";
    EXPECT_EQ(log.find(m.es256_forged(claims).substr(0, 40)), std::string::npos);
    EXPECT_EQ(log.find("@quorvel.test"), std::string::npos) << "no email address is logged";
    EXPECT_EQ(log.find(kContractB), std::string::npos) << "no id from a path is logged";
}

TEST_F(PortalApi, LargeBodiesAreRefusedWithoutBeingRead) {
    const auto a = backend_->sign_in(kUserA);
    const std::string ten_mb(10 * 1024 * 1024, 'x');
    httplib::Headers headers = {{"Authorization", "Bearer " + a}};
    auto res =
        portal_->client().Post("/api/tracker/summarize", headers, ten_mb, "application/json");
    // The portal may close the connection as soon as it has answered.
    if (res) {
        EXPECT_EQ(res->status, 413);
        EXPECT_FALSE(json::parse(res->body, nullptr, false).is_discarded()) << res->body;
    }
    EXPECT_TRUE(res || res.error() == httplib::Error::Write) << httplib::to_string(res.error());
    EXPECT_EQ(call("GET", "/healthz", "", std::nullopt).status, 200) << "and it still serves";
}

// Opens a loopback connection to the port; -1 when it cannot.
int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct HeadAnswer {
    std::string text;
    bool closed = false;  // the portal ended the connection after answering
};

// The answer to a request whose head is sent alone; the body is never sent.
HeadAnswer answer_to_head(int port, const std::string& head) {
    const int fd = connect_to(port);
    if (fd < 0)
        return {};
    (void)send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    timeval tv{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char buf[4096];
    ssize_t n = 0;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        answer.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return {answer, n == 0};
}

TEST_F(PortalApi, BodiesAreRefusedUnreadWithoutATokenOrOverTheRoutesLimit) {
    const auto a = backend_->sign_in(kUserA);
    struct Case {
        const char* what;
        std::string head;
        const char* status_line;
    };
    const std::vector<Case> cases = {
        {"a summary's size without a token",
         "POST /api/tracker/summarize HTTP/1.1\r\nHost: x\r\nContent-Type: "
         "application/json\r\nContent-Length: 8000000\r\n\r\n",
         "HTTP/1.1 401"},
        {"a forged token",
         "POST /api/portal/consent HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
         "a.b.c\r\nContent-Length: 60000\r\n\r\n",
         "HTTP/1.1 401"},
        {"a consent of 100 kB",
         "POST /api/portal/consent HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + a +
             "\r\nContent-Length: 100000\r\n\r\n",
         "HTTP/1.1 413"},
        {"a chunked switch",
         "PATCH /api/tracker/contracts/" + std::string(kAiContractA) +
             " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + a +
             "\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 413"},
    };
    for (const auto& c : cases) {
        const auto answer = answer_to_head(portal_->port(), c.head);
        EXPECT_EQ(answer.text.rfind(c.status_line, 0), 0u)
            << c.what << ": " << answer.text.substr(0, 200);
        EXPECT_TRUE(answer.closed) << c.what;
    }
}

TEST_F(PortalApi, TenMegabytesOfHeadersAreNotRead) {
    const int fd = connect_to(portal_->port());
    ASSERT_GE(fd, 0);
    std::string request = "POST /api/portal/consent HTTP/1.1\r\nHost: x\r\n";
    const std::string line = "X-Filler: " + std::string(8000, 'h') + "\r\n";
    std::size_t sent = 0;
    bool refused = false;
    (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    while (sent < 10u * 1024 * 1024) {
        const ssize_t n = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        if (n < 0) {
            refused = true;  // the portal closed the connection
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    if (!refused) {
        // All was buffered by the kernel; the portal must still end the connection.
        timeval tv{15, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        ssize_t n = 0;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        }
        refused = n == 0 || errno == ECONNRESET;
    }
    close(fd);
    EXPECT_TRUE(refused);
    EXPECT_EQ(call("GET", "/healthz", "", std::nullopt).status, 200) << "and it still serves";
}

TEST_F(PortalApi, DeeplyNestedJsonIsABadRequest) {
    const auto a = backend_->sign_in(kUserA);
    const std::string nested = std::string(30000, '[') + std::string(30000, ']');
    EXPECT_EQ(call("POST", "/api/portal/consent", a, nested).status, 400);
    const std::string in_object = R"({"documents":)" + nested + "}";
    EXPECT_EQ(call("POST", "/api/portal/consent", a, in_object).status, 400);
    EXPECT_EQ(call("GET", "/healthz", "", std::nullopt).status, 200);
}

// Opens a connection that sends a request's first bytes and then one byte a second.
int slow_client(int port) {
    const int fd = connect_to(port);
    if (fd < 0)
        return -1;
    const std::string start = "POST /api/portal/consent HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    (void)send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    return fd;
}

TEST_F(PortalApi, SlowClientsDoNotStopOthersAndAreCutOffAtTheDeadline) {
    std::vector<int> slow;
    for (int i = 0; i < 200; ++i) {
        const int fd = slow_client(portal_->port());
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
    }
    // They drip a byte a second; meanwhile normal requests are answered.
    std::atomic<bool> dripping{true};
    std::thread drip([&] {
        while (dripping) {
            for (const int fd : slow)
                (void)send(fd, "a", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    const auto a = backend_->sign_in(kUserA);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(post("/api/tracker/session", a, json::object()).status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Past the ten-second deadline every slow connection is closed by the portal.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    dripping = false;
    drip.join();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int closed = 0;
    for (const int fd : slow) {
        char buf[512];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                ++closed;
                break;
            }
        }
        close(fd);
    }
    EXPECT_EQ(closed, 200);
}

TEST_F(PortalApi, ReadinessFollowsTheDatabase) {
    EXPECT_EQ(call("GET", "/healthz", "", std::nullopt).body, json({{"status", "ok"}}));
    EXPECT_EQ(call("GET", "/readyz", "", std::nullopt).status, 200);
    auto env = backend_->env();
    env["PORTAL_DATABASE_URL"] = "host=/nonexistent-socket-dir user=postgres dbname=postgres";
    PortalProcess cut_off(env);
    auto res = cut_off.client().Get("/readyz");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    const auto token = backend_->sign_in(kUserA);
    auto check = cut_off.client().Post(
        "/api/tracker/session", {{"Authorization", "Bearer " + token}}, "{}", "application/json");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->status, 503) << check->body;
}

TEST_F(PortalApi, SigtermLetsARequestInProgressFinish) {
    PortalProcess stopping(backend_->env());
    const auto a = backend_->sign_in(kUserA);
    backend_->model().slow_ms = 1500;
    backend_->model().set_mode("slow");
    auto pending = std::async(std::launch::async, [&] {
        return stopping.client().Post("/api/tracker/summarize", {{"Authorization", "Bearer " + a}},
                                      json{{"contractId", kAiContractA}, {"image", kWebp}}.dump(),
                                      "application/json");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int status = stopping.stop();
    auto res = pending.get();
    backend_->model().set_mode("ok");
    backend_->model().slow_ms = 14000;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
}

}  // namespace
}  // namespace portal_test
