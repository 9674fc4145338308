// quorvel-portal's answers held to docs/portal-openapi.json, the document the devserver's
// portal is held to as well: every call's status must be documented for its operation and
// every JSON answer must match its schema.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "backend.hpp"
#include "openapi_check.hpp"

namespace portal_test {
namespace {

using nlohmann::json;
using openapi_test::SchemaCheck;

// The accepted summary call sends this picture. The call that expects 400 for its picture sends
// the same contract and token with another image, so the picture alone decides between the two
// answers.
const std::string kWebp = "UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA==";

struct Call {
    const char* what;
    const char* method;
    std::string path;           // as sent
    // Key into the document's paths. It differs from the path sent where the path holds an id:
    // "/api/tracker/contracts/" plus the id is looked up as "/api/tracker/contracts/{contractId}".
    const char* template_path;  // as documented
    // nullopt sends neither a body nor a Content-Type, while an empty json object is sent as "{}".
    std::optional<json> body;
    int status;
    // Empty means that no Authorization header is sent.
    std::string token;
    // Set to false where the body itself breaks the schema. The summary that is not a picture
    // keeps true: its body fits the schema and is still refused with 400.
    bool valid_request = true;  // the body follows the documented request schema
};

TEST(PortalContract, ThePortalAnswersAsTheDocumentSays) {
    std::ifstream in(QUORVEL_PORTAL_OPENAPI);
    // A document that cannot be opened reads as empty input, on which parse throws, so the test
    // fails here before a backend is started.
    const json document = json::parse(in);
    const SchemaCheck check(document);
    Backend backend;
    PortalProcess portal(backend.env());
    const std::string token = backend.sign_in(kUserA);
    const std::string a = kAiContractA;
    // The rows run in this order against one portal and one token. The release has to follow the
    // rows that need the token to work, since the last row sends that same token and expects 401.
    const std::vector<Call> calls = {
        {"check-in", "POST", "/api/tracker/session", "/api/tracker/session", json::object(), 200,
         token},
        {"check-in without a token", "POST", "/api/tracker/session", "/api/tracker/session",
         json::object(), 401, ""},
        {"switch on", "PATCH", "/api/tracker/contracts/" + a, "/api/tracker/contracts/{contractId}",
         json{{"aiSummaryEnabled", true}}, 200, token},
        {"switch, unknown contract", "PATCH",
         "/api/tracker/contracts/99999999-9999-4999-8999-999999999999",
         "/api/tracker/contracts/{contractId}", json{{"aiSummaryEnabled", true}}, 404, token},
        {"switch, another user's contract", "PATCH",
         std::string("/api/tracker/contracts/") + kContractB, "/api/tracker/contracts/{contractId}",
         json{{"aiSummaryEnabled", true}}, 404, token},
        {"switch, bad body", "PATCH", "/api/tracker/contracts/" + a,
         "/api/tracker/contracts/{contractId}", json{{"aiSummaryEnabled", "yes"}}, 400, token,
         false},
        {"switch without a token", "PATCH", "/api/tracker/contracts/" + a,
         "/api/tracker/contracts/{contractId}", json{{"aiSummaryEnabled", true}}, 401, ""},
        {"consent", "POST", "/api/portal/consent", "/api/portal/consent",
         json{{"documents", {"capture"}}}, 200, token},
        {"consent, nothing", "POST", "/api/portal/consent", "/api/portal/consent",
         json{{"documents", json::array()}}, 400, token, false},
        {"consent without a token", "POST", "/api/portal/consent", "/api/portal/consent",
         json{{"documents", {"capture"}}}, 401, ""},
        {"summary", "POST", "/api/tracker/summarize", "/api/tracker/summarize",
         json{{"contractId", a}, {"image", kWebp}}, 200, token},
        {"summary, switched off", "POST", "/api/tracker/summarize", "/api/tracker/summarize",
         json{{"contractId", kPlainContractA}, {"image", kWebp}}, 403, token},
        {"summary, another user's contract", "POST", "/api/tracker/summarize",
         "/api/tracker/summarize", json{{"contractId", kContractB}, {"image", kWebp}}, 404, token},
        {"summary, not a picture", "POST", "/api/tracker/summarize", "/api/tracker/summarize",
         json{{"contractId", a}, {"image", "R0lGODlhAQABAIAAAP///wAAACwAAAAAAQABAAACAkQBADs="}},
         400, token},
        {"summary without a token", "POST", "/api/tracker/summarize", "/api/tracker/summarize",
         json{{"contractId", a}, {"image", kWebp}}, 401, ""},
        {"authorize page", "GET", "/portal/authorize?state=AbCdEfGhIjKlMnOpQrStUvWxYz012-_9",
         "/portal/authorize", std::nullopt, 200, ""},
        {"authorize page without state", "GET", "/portal/authorize", "/portal/authorize",
         std::nullopt, 400, ""},
        {"release", "DELETE", "/api/tracker/session", "/api/tracker/session", json::object(), 200,
         token},
        {"check-in after the release", "POST", "/api/tracker/session", "/api/tracker/session",
         json::object(), 401, token},
    };

    // Pairs of documented path and lower-case method, for the coverage check after the loop.
    std::set<std::pair<std::string, std::string>> called;
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        std::string method = c.method;
        // The document names its operations in lower case, so "PATCH" is looked up as "patch". The
        // request itself keeps the upper-case form.
        std::transform(method.begin(), method.end(), method.begin(), ::tolower);
        // The document is const, and operator[] on a const json is undefined for a missing key, so
        // the path is tested first. The method goes through at(), which throws instead.
        ASSERT_TRUE(document["paths"].contains(c.template_path));
        const json& operation = document["paths"][c.template_path].at(method);
        called.insert({c.template_path, method});
        // Checking the test's own body keeps the 401, 403 and 404 rows honest: their refusal
        // cannot come from a malformed request. Rows that mean to break the schema are left out.
        if (c.body && c.valid_request) {
            const json& schema = check.resolve(operation.at("requestBody"))
                                     .at("content")
                                     .at("application/json")
                                     .at("schema");
            EXPECT_EQ(check.mismatch(schema, *c.body), "") << "the test's own request";
        }
        httplib::Request req;
        req.method = c.method;
        req.path = c.path;
        if (!c.token.empty())
            req.set_header("Authorization", "Bearer " + c.token);
        if (c.body) {
            req.body = c.body->dump();
            req.set_header("Content-Type", "application/json");
        }
        auto res = portal.client().send(req);
        // No result means that the exchange itself failed. As with the other ASSERTs in this loop,
        // it ends the whole test, so later rows and the coverage check do not run.
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        // The lookup uses the status received, not the one expected, so a surprising answer is
        // also reported when the document does not know it.
        const std::string status = std::to_string(res->status);
        ASSERT_TRUE(operation["responses"].contains(status))
            << status << " is not documented for " << c.method << " " << c.template_path;
        const json& content = check.resolve(operation["responses"][status]).at("content");
        const std::string type = res->get_header_value("Content-Type");
        // For an operation answering with something other than JSON, the media type is compared
        // and the body is left alone. Parameters are cut off first: "text/html; charset=utf-8"
        // becomes "text/html", and a type without a semicolon stays whole.
        if (!content.contains("application/json")) {
            EXPECT_TRUE(content.contains(type.substr(0, type.find(';')))) << type;
            continue;
        }
        // A prefix test, so that a charset parameter after the type is accepted.
        ASSERT_EQ(type.rfind("application/json", 0), 0u) << type;
        // With exceptions off, a broken body gives a discarded value, and the failure below can
        // print what was received.
        const auto body = json::parse(res->body, nullptr, false);
        ASSERT_FALSE(body.is_discarded()) << res->body;
        EXPECT_EQ(check.mismatch(content["application/json"]["schema"], body), "") << res->body;
    }

    // Every documented operation was called, but for the contracts page, which the portal
    // does not serve yet.
    for (const auto& [path, operations] : document["paths"].items()) {
        if (path == "/portal/contracts")
            continue;
        // Each key under a path is taken for a method and must have been called by some row,
        // whatever status that row expected.
        for (const auto& [method, ignored] : operations.items())
            EXPECT_TRUE(called.count({path, method})) << method << " " << path << " not called";
    }
}

}  // namespace
}  // namespace portal_test
