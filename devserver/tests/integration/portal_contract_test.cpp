// The devserver's portal answers checked against the portal's OpenAPI document, which is
// what a real portal must provide: every documented operation is called, every answer's
// status must be documented for it, and every JSON answer must match its schema.

#include <gtest/gtest.h>
#include <sodium.h>
#include <webp/encode.h>
#include <webp/types.h>

#include <fstream>
#include <regex>
#include <set>

#include "devserver_process.hpp"
#include "openapi_check.hpp"

using nlohmann::json;
using openapi_test::SchemaCheck;
using quorvel_devserver_test::DevserverProcess;

namespace {

json load_document() {
    std::ifstream in(QUORVEL_PORTAL_OPENAPI);
    return json::parse(in);
}

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.find('\0'));
    return out;
}

std::string small_webp() {
    std::vector<std::uint8_t> rgba(8 * 8 * 4, 200);
    std::uint8_t* out = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), 8, 8, 8 * 4, &out);
    std::string bytes(reinterpret_cast<const char*>(out), size);
    WebPFree(out);
    return bytes;
}

struct Call {
    const char* what;
    const char* method;
    std::string path;           // as sent
    const char* template_path;  // as documented
    std::optional<json> body;
    int status;
    bool authorized = true;
    bool valid_request = true;  // the body follows the documented request schema
};

}  // namespace

TEST(PortalContract, TheDevserversPortalAnswersAsTheDocumentSays) {
    const json document = load_document();
    const SchemaCheck check(document);
    ASSERT_EQ(document.value("openapi", "").rfind("3.", 0), 0u);

    DevserverProcess server;
    const auto token = server.sign_in().access_token;
    const std::string ai = quorvel_devserver_test::kDemoAiContract;
    const std::string plain = quorvel_devserver_test::kDemoPlainContract;
    const std::string image = base64(small_webp());
    const std::vector<Call> calls = {
        {"check-in", "POST", "/api/tracker/session", "/api/tracker/session", json::object(), 200},
        {"check-in without a token", "POST", "/api/tracker/session", "/api/tracker/session",
         json::object(), 401, false},
        {"switch on", "PATCH", "/api/tracker/contracts/" + ai,
         "/api/tracker/contracts/{contractId}", json{{"aiSummaryEnabled", true}}, 200},
        {"switch, unknown contract", "PATCH",
         "/api/tracker/contracts/99999999-9999-4999-8999-999999999999",
         "/api/tracker/contracts/{contractId}", json{{"aiSummaryEnabled", true}}, 404},
        {"switch, bad body", "PATCH", "/api/tracker/contracts/" + ai,
         "/api/tracker/contracts/{contractId}", json{{"aiSummaryEnabled", "yes"}}, 400, true,
         false},
        {"consent", "POST", "/api/portal/consent", "/api/portal/consent",
         json{{"documents", {"capture"}}}, 200},
        {"consent, nothing", "POST", "/api/portal/consent", "/api/portal/consent",
         json{{"documents", json::array()}}, 400, true, false},
        {"summary", "POST", "/api/tracker/summarize", "/api/tracker/summarize",
         json{{"contractId", ai}, {"image", image}}, 200},
        {"summary, switched off", "POST", "/api/tracker/summarize", "/api/tracker/summarize",
         json{{"contractId", plain}, {"image", image}}, 403},
        {"summary, not a picture", "POST", "/api/tracker/summarize", "/api/tracker/summarize",
         json{{"contractId", ai}, {"image", base64("GIF89a")}}, 400},
        {"authorize page", "GET", "/portal/authorize?state=abc", "/portal/authorize", std::nullopt,
         200, false},
        {"authorize page without state", "GET", "/portal/authorize", "/portal/authorize",
         std::nullopt, 400, false},
        {"contracts page signed out", "GET", "/portal/contracts", "/portal/contracts", std::nullopt,
         401, false},
        {"release", "DELETE", "/api/tracker/session", "/api/tracker/session", json::object(), 200},
        {"check-in after the release", "POST", "/api/tracker/session", "/api/tracker/session",
         json::object(), 401},
    };

    std::set<std::pair<std::string, std::string>> called;
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        std::string method = c.method;
        std::transform(method.begin(), method.end(), method.begin(), ::tolower);
        ASSERT_TRUE(document["paths"].contains(c.template_path));
        const json& operation = document["paths"][c.template_path].at(method);
        called.insert({c.template_path, method});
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
        if (c.authorized)
            req.headers = DevserverProcess::bearer(token);
        if (c.body) {
            req.body = c.body->dump();
            req.set_header("Content-Type", "application/json");
        }
        auto res = server.client().send(req);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        const std::string status = std::to_string(res->status);
        ASSERT_TRUE(operation["responses"].contains(status))
            << status << " is not documented for " << c.method << " " << c.template_path;
        const json& response = check.resolve(operation["responses"][status]);
        const json& content = response.at("content");
        const std::string type = res->get_header_value("Content-Type");
        if (content.contains("application/json")) {
            ASSERT_EQ(type.rfind("application/json", 0), 0u) << type;
            const auto body = json::parse(res->body, nullptr, false);
            ASSERT_FALSE(body.is_discarded()) << res->body;
            EXPECT_EQ(check.mismatch(content["application/json"]["schema"], body), "") << res->body;
        } else {
            EXPECT_TRUE(content.contains(type.substr(0, type.find(';')))) << type;
        }
    }

    // Every documented operation was called at least once.
    for (const auto& [path, operations] : document["paths"].items()) {
        for (const auto& [method, ignored] : operations.items())
            EXPECT_TRUE(called.count({path, method})) << method << " " << path << " not called";
    }
}
