// The clients against peers that misbehave the way real servers and networks do: answers
// whose body breaks off, kept-alive connections that die before answering, connections lost
// in different ways, and error bodies that are not UTF-8.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "scripted_server.hpp"
#include "tracker_core/model.hpp"
#include "tracker_core/portal.hpp"
#include "tracker_core/supabase.hpp"
#include "tracker_core/text.hpp"

namespace tracker_core {
namespace {

using testing::ScriptedServer;
constexpr auto kTimeout = std::chrono::milliseconds(3000);
constexpr const char* kConnectionText =
    "could not reach the server \u2014 check your internet connection";
const std::string kAuthAnswer = R"({"access_token":"a2","refresh_token":"r2","expires_in":60})";

// Where the status is all an operation needs, a 2xx head is the answer even when the body
// that follows breaks off; reading rows needs the body and fails.
TEST(PeerAnswers, ATwoHundredWhoseBodyBreaksOffIsEnoughForStatusOnlyOperations) {
    ScriptedServer server([](int, const std::string&) {
        return ScriptedServer::Action{
            "HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\n{\"partial\":",
            ScriptedServer::Ending::Close};
    });
    SupabaseClient client(server.url(), "pk", kTimeout);
    nlohmann::ordered_json row = {{"id", "r1"}};
    const Bytes image{1, 2, 3};
    struct Case {
        const char* what;
        std::function<Status<SupabaseError>()> run;
    };
    const Case cases[] = {
        {"upload", [&] { return client.upload_object("b", "c/p.webp", "image/webp", image, "t"); }},
        {"patch", [&] { return client.patch_row("time_blocks", "id=eq.r1", row, "t"); }},
        {"upsert",
         [&] { return client.upsert_row_with_conflict("time_blocks", row, std::nullopt, "t"); }},
        {"delete", [&] { return client.delete_object("b", "c/p.webp", "t"); }},
    };
    for (const auto& c : cases) {
        const auto outcome = c.run();
        EXPECT_TRUE(outcome.ok()) << c.what << ": " << outcome.error().message() << " ("
                                  << outcome.error().transport.detail << ")";
    }
    const auto rows = client.select_rows("contracts", "select=id", "t");
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().kind, SupabaseError::Kind::Http);
}

// libcurl resends a request by itself when a kept-alive connection dies before the first
// answer byte. A renewal spends its refresh token, so it must fail instead; a read may retry.
TEST(PeerAnswers, ARenewalIsNeverSentTwiceWhenAKeptAliveConnectionDies) {
    ScriptedServer server([](int index, const std::string&) {
        if (index == 1)
            return ScriptedServer::Action{"", ScriptedServer::Ending::Close};
        return ScriptedServer::answer(200, index == 0 ? "[]" : "[]");
    });
    SupabaseClient client(server.url(), "pk", kTimeout);
    ASSERT_TRUE(client.select_rows("contracts", "select=id", "t").ok());
    const auto renewed = client.refresh("r1");
    ASSERT_FALSE(renewed.ok());
    EXPECT_EQ(renewed.error().message(), kConnectionText) << renewed.error().transport.detail;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].rfind("POST /auth/v1/token", 0), 0u) << requests[1];

    // The same death under a read: libcurl's one resend on a new connection is harmless.
    ScriptedServer reads([](int index, const std::string&) {
        if (index == 1)
            return ScriptedServer::Action{"", ScriptedServer::Ending::Close};
        return ScriptedServer::answer(200, "[]");
    });
    SupabaseClient reader(reads.url(), "pk", kTimeout);
    ASSERT_TRUE(reader.select_rows("contracts", "select=id", "t").ok());
    const auto again = reader.select_rows("contracts", "select=id", "t");
    EXPECT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(reads.requests().size(), 3u);
}

TEST(PeerAnswers, APortalPostOtherThanTheSessionCheckIsNeverSentTwice) {
    ScriptedServer server([](int index, const std::string&) {
        if (index == 1)
            return ScriptedServer::Action{"", ScriptedServer::Ending::Close};
        return ScriptedServer::answer(200, R"({"status":"current"})");
    });
    ASSERT_TRUE(check_device_session(server.url(), "t").ok());
    const auto summary = post_json_bearer(server.url() + "/api/tracker/summarize", "t",
                                          nlohmann::ordered_json::object());
    ASSERT_FALSE(summary.ok());
    EXPECT_EQ(summary.error().message(), kConnectionText);
    EXPECT_EQ(server.requests().size(), 2u);
}

// However the connection is lost before an answer, the user reads one sentence.
TEST(PeerAnswers, AConnectionLostBeforeAnAnswerGivesOneTextHoweverItWasLost) {
    for (const auto ending : {ScriptedServer::Ending::Close, ScriptedServer::Ending::Reset}) {
        ScriptedServer server([ending](int, const std::string&) {
            return ScriptedServer::Action{"", ending};
        });
        SupabaseClient client(server.url(), "pk", kTimeout);
        const auto rows = client.select_rows("contracts", "select=id", "t");
        ASSERT_FALSE(rows.ok());
        EXPECT_EQ(rows.error().message(), kConnectionText)
            << static_cast<int>(ending) << ": " << rows.error().transport.detail;
        const auto renewed = client.refresh("r1");
        ASSERT_FALSE(renewed.ok());
        EXPECT_EQ(renewed.error().message(), kConnectionText)
            << static_cast<int>(ending) << ": " << renewed.error().transport.detail;
    }
}

// An error body in Latin-1 ("échec") becomes text with U+FFFD, which any JSON payload can
// carry; the raw bytes would make an event's serialisation throw.
TEST(PeerAnswers, ErrorBodiesThatAreNotUtf8AreReadWithReplacementCharacters) {
    const std::string latin1 = "\xE9\x63\x68\x65\x63";
    ScriptedServer server(
        [&](int, const std::string&) { return ScriptedServer::answer(400, latin1); });
    SupabaseClient client(server.url(), "pk", kTimeout);
    const auto verified = client.verify_token_hash("h");
    ASSERT_FALSE(verified.ok());
    const std::string supabase_text = verified.error().message();
    EXPECT_EQ(supabase_text,
              "supabase returned 400: \xEF\xBF\xBD"
              "chec");
    const auto portal = check_device_session(server.url(), "t");
    ASSERT_FALSE(portal.ok());
    EXPECT_EQ(portal.error().message(),
              "portal returned 400: \xEF\xBF\xBD"
              "chec");
    for (const std::string& text : {supabase_text, portal.error().message()}) {
        EXPECT_TRUE(is_valid_utf8(text));
        EXPECT_NO_THROW((void)nlohmann::json({{"ok", false}, {"error", text}}).dump());
    }
}

// The hosted storage service answers most errors with HTTP 400 and the real code in the body.
TEST(PeerAnswers, StorageAnswersAreReadForTheirRealCode) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        bool delete_ok;
        std::uint16_t upload_status;  // the Status code an upload fails with
    };
    const Case cases[] = {
        {"missing, hosted form", 400,
         R"({"statusCode":"404","error":"not_found","message":"Object not found"})", true, 400},
        {"missing, plain", 404, R"({"message":"Object not found"})", true, 404},
        {"expired token", 400,
         R"({"statusCode":"403","error":"Unauthorized","message":"\"exp\" claim timestamp check failed"})",
         false, 401},
        {"expired token, newer form", 403,
         R"({"statusCode":"403","code":"InvalidJWT","error":"Unauthorized","message":"jwt expired"})",
         false, 401},
        {"policy denial", 400,
         R"({"statusCode":"403","error":"Unauthorized","message":"new row violates row-level security policy"})",
         false, 400},
        {"not JSON", 400, "Bad Request", false, 400},
        {"numeric code", 400, R"({"statusCode":404,"message":"gone"})", true, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(
            [&](int, const std::string&) { return ScriptedServer::answer(c.status, c.body); });
        SupabaseClient client(server.url(), "pk", kTimeout);
        const auto deleted = client.delete_object("tracker-screenshots", "c/p.webp", "t");
        EXPECT_EQ(deleted.ok(), c.delete_ok);
        const Bytes image{1};
        const auto uploaded =
            client.upload_object("tracker-screenshots", "c/p.webp", "image/webp", image, "t");
        ASSERT_FALSE(uploaded.ok());
        EXPECT_TRUE(uploaded.error().is_status(c.upload_status)) << uploaded.error().message();
        // The body is carried as it came.
        EXPECT_EQ(uploaded.error().detail, c.body);
    }
}

// The token endpoint's refusals of a dead refresh token, in each form the service has used,
// tell a dead pair apart from any other failed renewal.
TEST(PeerAnswers, ARefusedGrantIsKnownByItsCodeInEachForm) {
    struct Case {
        std::uint16_t status;
        const char* body;
        bool refused;
    };
    const Case cases[] = {
        {400, R"({"error":"invalid_grant","error_description":"Invalid Refresh Token"})", true},
        {400, R"({"code":400,"error_code":"refresh_token_not_found","msg":"Invalid"})", true},
        {400, R"({"code":"refresh_token_already_used","message":"Already Used"})", true},
        {400, R"({"code":"invalid_grant","message":"refresh_token missing"})", true},
        {400, R"({"code":"bad_json","message":"the request body is not JSON"})", false},
        {401, R"({"error":"invalid_grant"})", false},
        {500, R"({"error_code":"refresh_token_not_found"})", false},
        {400, "invalid_grant", false},
        {400, R"(["invalid_grant"])", false},
        {400, R"({"error":7,"code":null})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SupabaseError::status_error(c.status, c.body).is_refused_grant(), c.refused)
            << c.status << " " << c.body;
    }
    EXPECT_FALSE(SupabaseError::json("invalid_grant").is_refused_grant());
}

}  // namespace
}  // namespace tracker_core
