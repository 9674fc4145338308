/*
 * Starts a devserver for each test and calls its portal and tracker routes over HTTP. What a route
 * writes is read back by another path, the REST tables or the rendered page, so a good status
 * alone does not pass a test. Two helpers prepare the image for the summary route: one encodes a
 * picture with known colour shares, the other turns its bytes into base64 for the JSON body.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <webp/encode.h>
#include <webp/types.h>

#include "devserver_process.hpp"

using nlohmann::json;
using quorvel_devserver_test::DevserverProcess;
using quorvel_devserver_test::kDemoAiContract;
using quorvel_devserver_test::kDemoPlainContract;

namespace {

std::string base64(const std::string& bytes) {
    // The length macro counts the terminating NUL that libsodium writes: 3 input bytes give 5, not
    // 4.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    // Drops that NUL, which would otherwise stay in the string and travel inside the JSON value.
    out.resize(out.size() - 1);
    return out;
}

// A lossless 40x10 WebP whose left three quarters are blue and the rest white.
std::string blue_and_white_webp() {
    constexpr int w = 40, h = 10;
    std::vector<std::uint8_t> rgba(w * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &rgba[static_cast<std::size_t>((y * w + x) * 4)];
            // Columns 0 to 29 of 40 are blue, so blue covers 30/40 = 75% of the picture, the share
            // the summary test expects.
            const bool blue = x < 30;
            p[0] = blue ? 40 : 255;
            p[1] = blue ? 90 : 255;
            p[2] = blue ? 220 : 255;
            p[3] = 255;
        }
    }
    std::uint8_t* out = nullptr;
    // Lossless encoding keeps the two colours exact, so no blended pixels disturb the shares. The
    // stride is in bytes: 40 pixels of 4 bytes make 160.
    const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
    // Copied before the free, because the buffer was allocated by libwebp and has to go back
    // through WebPFree.
    std::string bytes(reinterpret_cast<const char*>(out), size);
    WebPFree(out);
    return bytes;
}

class DevserverPortal : public ::testing::Test {
  protected:
    // Must stay declared before token: members are initialised in order, and token's initialiser
    // already signs in through this server.
    DevserverProcess server;
    std::string token = server.sign_in().access_token;

    httplib::Result send(const char* method, const std::string& path, const json& body) {
        httplib::Request req;
        req.method = method;
        req.path = path;
        req.headers = DevserverProcess::bearer(token);
        req.body = body.dump();
        req.set_header("Content-Type", "application/json");
        return server.client().send(req);
    }
    // Reads the switch back from the contracts table instead of relying on the tracker route's
    // reply. The contract must be visible to the token: with no row, at(0) throws and the test
    // fails.
    bool ai_enabled(const std::string& contract) {
        auto res = server.client().Get(
            ("/rest/v1/contracts?id=eq." + contract + "&select=ai_summary_enabled").c_str(),
            server.supabase_headers(token));
        return json::parse(res->body).at(0).at("ai_summary_enabled").get<bool>();
    }
};

}  // namespace

TEST_F(DevserverPortal, AiSummarySwitchIsStoredPerContract) {
    auto res = send("PATCH", "/api/tracker/contracts/" + std::string(kDemoPlainContract),
                    {{"aiSummaryEnabled", true}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(json::parse(res->body).is_object());
    EXPECT_TRUE(ai_enabled(kDemoPlainContract));
    // Turning it off again shows that the stored value follows the request and was not simply true
    // from the start.
    send("PATCH", "/api/tracker/contracts/" + std::string(kDemoPlainContract),
         {{"aiSummaryEnabled", false}});
    EXPECT_FALSE(ai_enabled(kDemoPlainContract));

    // The first body has the wrong JSON type; the other two are valid bodies sent to an id that is
    // malformed or merely unknown. Any 4xx will do, while a 5xx fails the test.
    const std::pair<std::string, json> refused[] = {
        {kDemoPlainContract, {{"aiSummaryEnabled", "yes"}}},
        {"not-a-uuid", {{"aiSummaryEnabled", true}}},
        {"99999999-9999-4999-8999-999999999999", {{"aiSummaryEnabled", true}}},
    };
    for (const auto& [id, body] : refused) {
        auto r = send("PATCH", "/api/tracker/contracts/" + id, body);
        EXPECT_GE(r->status, 400) << id;
        EXPECT_LT(r->status, 500) << id;
    }
}

TEST_F(DevserverPortal, ConsentRecordsRowsThatTheTableShows) {
    // Selects just the document column, so the whole result can be compared without the row's
    // other columns.
    const auto consents = [&] {
        auto res =
            server.client().Get("/rest/v1/policy_consents?document=eq.capture&select=document",
                                server.supabase_headers(token));
        return json::parse(res->body);
    };
    // Empty beforehand, so the row found after the POST must come from it.
    EXPECT_EQ(consents(), json::array());
    auto res = send("POST", "/api/portal/consent", {{"documents", {"capture"}}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(json::parse(res->body).is_object());
    EXPECT_EQ(consents(), json::parse(R"([{"document":"capture"}])"));
    // An empty list is refused, and so is [1], whose element is a number instead of a document
    // name.
    EXPECT_EQ(send("POST", "/api/portal/consent", {{"documents", json::array()}})->status, 400);
    EXPECT_EQ(send("POST", "/api/portal/consent", {{"documents", {1}}})->status, 400);
}

TEST_F(DevserverPortal, SummarizeDescribesTheImageOnlyWhenSummariesAreOn) {
    const std::string image = base64(blue_and_white_webp());
    auto ok = send("POST", "/api/tracker/summarize",
                   {{"blockId", "aaaaaaaa-0000-4000-8000-000000000001"},
                    {"contractId", kDemoAiContract},
                    {"image", image}});
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->status, 200) << ok->body;
    const std::string description = json::parse(ok->body)["description"];
    EXPECT_NE(description.find("Local development description"), std::string::npos);
    EXPECT_NE(description.find("40x10"), std::string::npos) << description;
    EXPECT_NE(description.find("blue (75%), white (25%)"), std::string::npos) << description;

    // The first case sends a valid image and fails on the contract, which does not have summaries
    // on. The others name the contract that has them and fail on the body: characters outside
    // base64, base64 of bytes that are not WebP, no image, and a numeric blockId.
    const std::pair<json, int> cases[] = {
        {{{"contractId", kDemoPlainContract}, {"image", image}}, 403},
        {{{"contractId", kDemoAiContract}, {"image", "not base64!"}}, 400},
        {{{"contractId", kDemoAiContract}, {"image", base64("GIF89a not a webp")}}, 400},
        {{{"contractId", kDemoAiContract}}, 400},
        {{{"contractId", kDemoAiContract}, {"image", image}, {"blockId", 5}}, 400},
    };
    for (const auto& [body, status] : cases) {
        auto res = send("POST", "/api/tracker/summarize", body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, status) << body.dump().substr(0, 80);
    }
}

TEST_F(DevserverPortal, AuthorizePageRedirectsToTheAppWithAWorkingTokenHash) {
    // The state decodes to an opening script tag followed by x, which the page may show in escaped
    // form only.
    auto page = server.client().Get("/portal/authorize?state=%3Cscript%3Ex");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body.find("<script>"), std::string::npos);
    EXPECT_NE(page->body.find("&lt;script&gt;x"), std::string::npos);

    auto submitted = server.client().Post("/portal/authorize", "state=Abc-_123",
                                          "application/x-www-form-urlencoded");
    ASSERT_TRUE(submitted);
    EXPECT_EQ(submitted->status, 303);
    const std::string location = submitted->get_header_value("Location");
    const std::string prefix = "com.quorvel.app://auth/callback?state=Abc-_123&token_hash=";
    // Stops the test on a mismatch, since the substr below throws when the location is shorter
    // than the prefix.
    ASSERT_EQ(location.compare(0, prefix.size(), prefix), 0) << location;
    const json verify = {{"type", "magiclink"}, {"token_hash", location.substr(prefix.size())}};
    // No user token is sent here: the hash is what earns the session, and the access token in this
    // reply then authorises the upload below.
    auto pair = server.client().Post("/auth/v1/verify", server.supabase_headers(), verify.dump(),
                                     "application/json");
    EXPECT_EQ(pair->status, 200);

    // A block the application uploads shows on the page.
    const json posted = {{"id", "cccccccc-0000-4000-8000-000000000001"},
                         {"contract_id", quorvel_devserver_test::kDemoPlainContract},
                         {"block_start", "2025-03-10T09:00:00Z"},
                         {"tracked_secs", 300},
                         {"source", "tracked"},
                         {"memo", "<posted> memo"}};
    auto upload = server.client().Post(
        "/rest/v1/time_blocks",
        server.supabase_headers(json::parse(pair->body).at("access_token").get<std::string>()),
        posted.dump(), "application/json");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, 201) << upload->body;

    // The cookie set by the form opens the contracts page, with every value escaped.
    const std::string cookie = submitted->get_header_value("Set-Cookie");
    // Keeps the name=value pair and drops the attributes after the first semicolon, as a browser
    // does when it sends a cookie back.
    const std::string cookie_pair = cookie.substr(0, cookie.find(';'));
    auto contracts = server.client().Get("/portal/contracts", {{"Cookie", cookie_pair}});
    ASSERT_TRUE(contracts);
    EXPECT_EQ(contracts->status, 200);
    EXPECT_NE(contracts->body.find("Harbor &amp; Pine &lt;Ltd&gt;"), std::string::npos);
    EXPECT_NE(contracts->body.find("&lt;posted&gt; memo"), std::string::npos);
    // Without the cookie the same page is refused, so the 200 above depends on it.
    EXPECT_EQ(server.client().Get("/portal/contracts")->status, 401);
}
