// Signed URLs of the screenshot bucket: only the object's owner or the service key signs,
// the URL serves the bytes until it expires, and errors come in the hosted storage form.
#include <gtest/gtest.h>

#include <thread>

#include "devserver_process.hpp"

using nlohmann::json;
using quorvel_devserver_test::DevserverConfig;
using quorvel_devserver_test::DevserverProcess;
using quorvel_devserver_test::kDemoAiContract;
using quorvel_devserver_test::kDemoLimitedContract;

namespace {

// Uploads one screenshot as its owner, asks the devserver for signed URLs and fetches them without
// credentials. The fixture starts a server with a secret key, signs in an owner and a stranger and
// stores the object before each test. Tests get a URL through sign or signed_url and pass it to
// fetch, and storage_error reduces a refusal to a pair that can be compared. The cases cover who
// may sign, malformed requests, tokens that are altered, misplaced or expired, and signing several
// paths in one request.
const std::string kSecret = "test-secret-key";
const std::string kPath = std::string(kDemoLimitedContract) + "/2026/01/05/0900-shot.webp";
// The first 16 bytes contain zeros, so their length is given; otherwise the string would stop at
// the first zero. The text after them makes the content recognisable when it is served.
const std::string kBytes = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + "signed-bytes";

// Starts the server with a known key, so that a test can also call it as the service and not only
// as a signed-in user.
DevserverConfig with_secret() {
    DevserverConfig config;
    config.extra_args = {"--secret-key", kSecret};
    return config;
}

// {"statusCode" (as text), "error"} of a hosted-storage error answer, which is always HTTP 400.
std::pair<std::string, std::string> storage_error(const httplib::Result& res) {
    // Answers of another shape give a descriptive pair in place of a code, so a failed comparison
    // prints what came back.
    if (!res || res->status != 400)
        return {"not a 400", res ? res->body : "no answer"};
    // Parsing without exceptions gives a discarded value for a body that is not JSON; is_object()
    // is then false and the next check handles it.
    const auto body = json::parse(res->body, nullptr, false);
    if (!body.is_object() || !body.contains("message"))
        return {"not the storage form", res->body};
    // The status code has to be text in the body: a number there would make value() throw instead
    // of returning the default.
    return {body.value("statusCode", ""), body.value("error", "")};
}

// The server is declared before the two tokens because both come from signing in to it.
class DevserverSignedStorage : public ::testing::Test {
  protected:
    DevserverProcess server{with_secret()};
    std::string owner = server.sign_in().access_token;
    std::string stranger = server.sign_in("stranger@quorvel.test").access_token;

    // The type sent here is the one that the signed URL must return later. Without this object the
    // signing tests would see only "not_found".
    void SetUp() override {
        httplib::Headers headers = server.supabase_headers(owner);
        auto res = server.client().Post(("/storage/v1/object/tracker-screenshots/" + kPath).c_str(),
                                        headers, kBytes, "image/webp");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
    }

    // The path starts with the bucket. With the bucket alone, the paths to sign are taken from the
    // body.
    httplib::Result sign(const std::string& path, const json& body,
                         const httplib::Headers& headers) {
        return server.client().Post(("/storage/v1/object/sign/" + path).c_str(), headers,
                                    body.dump(), "application/json");
    }
    // Sends no headers at all. The signed URL is relative to the storage root, so "/storage/v1" is
    // put in front of it.
    httplib::Result fetch(const std::string& signed_url) {
        return server.client().Get(("/storage/v1" + signed_url).c_str());
    }
    // Returns a value, so it cannot use ASSERT. It throws instead, which GoogleTest reports as a
    // failure of the running test.
    std::string signed_url(const httplib::Headers& headers, int expires_in = 60) {
        auto res = sign("tracker-screenshots/" + kPath, {{"expiresIn", expires_in}}, headers);
        if (!res || res->status != 200)
            throw std::runtime_error("signing failed: " + (res ? res->body : std::string()));
        return json::parse(res->body).at("signedURL");
    }
};

}  // namespace

TEST_F(DevserverSignedStorage, TheOwnerAndTheServiceKeySignAndTheUrlServesTheBytes) {
    // The service key goes in both headers, in the place where a user would send the access token.
    const httplib::Headers service = {{"apikey", kSecret}, {"Authorization", "Bearer " + kSecret}};
    for (const auto& headers : {server.supabase_headers(owner), service}) {
        const std::string url = signed_url(headers);
        const std::string prefix = "/object/sign/tracker-screenshots/" + kPath + "?token=";
        // The URL has to name the bucket and the path and carry the token as its query, since
        // fetch uses it as it is.
        ASSERT_EQ(url.compare(0, prefix.size(), prefix), 0) << url;
        auto res = fetch(url);  // no apikey: the token is the whole permission
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(res->body, kBytes);
        EXPECT_EQ(res->get_header_value("Content-Type"), "image/webp");
    }
    // Someone else's object looks missing, as the policies hide it.
    EXPECT_EQ(storage_error(sign("tracker-screenshots/" + kPath, {{"expiresIn", 60}},
                                 server.supabase_headers(stranger))),
              std::make_pair(std::string("404"), std::string("not_found")));
    // A deleted object is no longer served through a URL signed before.
    const std::string url = signed_url(server.supabase_headers(owner));
    server.client().Delete(("/storage/v1/object/tracker-screenshots/" + kPath).c_str(),
                           server.supabase_headers(owner));
    EXPECT_EQ(storage_error(fetch(url)),
              std::make_pair(std::string("404"), std::string("not_found")));
}

TEST_F(DevserverSignedStorage, BadSigningRequestsAnswerInTheStorageForm) {
    const auto headers = server.supabase_headers(owner);
    const std::string object = "tracker-screenshots/" + kPath;
    struct Case {
        const char* name;
        std::string path;
        json body;
        httplib::Headers headers;
        std::pair<std::string, std::string> expected;
    };
    // The lifetime must be a positive whole JSON number: "60" as text, 0 and 1.5 are all refused.
    // A missing object and an unknown bucket share the code 404 and differ in the error text,
    // which is why the pair is compared.
    const Case cases[] = {
        {"no expiresIn", object, json::object(), headers, {"400", "Bad Request"}},
        {"expiresIn as text", object, {{"expiresIn", "60"}}, headers, {"400", "Bad Request"}},
        {"expiresIn zero", object, {{"expiresIn", 0}}, headers, {"400", "Bad Request"}},
        {"expiresIn fractional", object, {{"expiresIn", 1.5}}, headers, {"400", "Bad Request"}},
        {"missing object",
         "tracker-screenshots/" + std::string(kDemoLimitedContract) + "/none.webp",
         {{"expiresIn", 60}},
         headers,
         {"404", "not_found"}},
        {"another bucket",
         "other-bucket/" + kPath,
         {{"expiresIn", 60}},
         headers,
         {"404", "Bucket not found"}},
        {"a traversal",
         "tracker-screenshots/" + std::string(kDemoLimitedContract) + "/../x.webp",
         {{"expiresIn", 60}},
         headers,
         {"400", "InvalidKey"}},
        {"no token",
         object,
         {{"expiresIn", 60}},
         server.supabase_headers(),
         {"403", "Unauthorized"}},
        {"a made-up token",
         object,
         {{"expiresIn", 60}},
         server.supabase_headers("made-up"),
         {"403", "Unauthorized"}},
    };
    auto raw = server.client();
    // The client would otherwise encode the path; switched off, each path goes out as written, the
    // one with "../" included.
    raw.set_url_encode(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = raw.Post(("/storage/v1/object/sign/" + c.path).c_str(), c.headers, c.body.dump(),
                            "application/json");
        EXPECT_EQ(storage_error(res), c.expected) << (res ? res->body : "");
    }
    // This request has a valid bearer token but no apikey. It is answered with a plain 401, which
    // storage_error would not accept, so the status is checked directly.
    auto no_key = sign(object, {{"expiresIn", 60}}, DevserverProcess::bearer(owner));
    ASSERT_TRUE(no_key);
    EXPECT_EQ(no_key->status, 401) << "signing is a Supabase call and needs the apikey";
}

TEST_F(DevserverSignedStorage, ATokenServesOnlyItsObjectAndOnlyUntilItExpires) {
    // The lifetime is one second, so the accepted fetch further down has to happen within that
    // time.
    const std::string url = signed_url(server.supabase_headers(owner), 1);
    // Seven is the length of "?token=", so the rest of the string is the bare token.
    const std::string token = url.substr(url.find("?token=") + 7);
    // Another object of the same owner with the first one's token.
    const std::string other = std::string(kDemoLimitedContract) + "/2026/01/05/0910-shot.webp";
    // The second object really is stored, so the refusal is about the token and not about a
    // missing file.
    server.client().Post(("/storage/v1/object/tracker-screenshots/" + other).c_str(),
                         server.supabase_headers(owner), kBytes, "image/webp");
    std::string altered = token;
    // Swaps one character in the middle: an "A" becomes "B", anything else becomes "A", so the
    // token does change. The last character of a base64url text can hold unused bits, and changing
    // it might leave the decoded bytes the same.
    altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        std::string url;
        std::pair<std::string, std::string> expected;
    };
    // A damaged token gives "InvalidJWT", while an intact one issued for another object or another
    // use gives "InvalidSignature".
    const Case cases[] = {
        {"another object",
         "/object/sign/tracker-screenshots/" + other + "?token=" + token,
         {"400", "InvalidSignature"}},
        {"an altered token",
         "/object/sign/tracker-screenshots/" + kPath + "?token=" + altered,
         {"400", "InvalidJWT"}},
        {"an access token",
         "/object/sign/tracker-screenshots/" + kPath + "?token=" + owner,
         {"400", "InvalidSignature"}},
        {"no token", "/object/sign/tracker-screenshots/" + kPath, {"400", "Bad Request"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(storage_error(fetch(c.url)), c.expected);
    }
    EXPECT_EQ(fetch(url)->status, 200);
    // Waits more than a second past the one-second lifetime, which leaves room for expiry times
    // kept in whole seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    auto expired = fetch(url);
    EXPECT_EQ(storage_error(expired),
              std::make_pair(std::string("400"), std::string("InvalidJWT")));
    // An altered token gives the same pair, so the message is needed to show that expiry was the
    // reason.
    EXPECT_NE(expired->body.find("jwt expired"), std::string::npos) << expired->body;
}

// A request for several paths answers 200 even when none can be signed; each path has its own
// result with either a URL or an error.
TEST_F(DevserverSignedStorage, ManyPathsAreSignedInOneCall) {
    // Nothing is uploaded under this path, so it counts as missing for the owner too.
    const std::string theirs = std::string(kDemoAiContract) + "/2026/01/05/0900-shot.webp";
    const std::string missing = std::string(kDemoLimitedContract) + "/none.webp";
    auto res = sign("tracker-screenshots", {{"expiresIn", 60}, {"paths", {kPath, missing}}},
                    server.supabase_headers(stranger));
    ASSERT_EQ(res->status, 200) << res->body;
    for (const auto& item : json::parse(res->body)) {
        // The stranger gets no URL for the existing object either; both paths are reported as
        // errors.
        EXPECT_TRUE(item.at("signedURL").is_null()) << item.dump();
        EXPECT_TRUE(item.at("error").is_string()) << item.dump();
    }
    res = sign("tracker-screenshots", {{"expiresIn", 60}, {"paths", {kPath, missing, theirs}}},
               server.supabase_headers(owner));
    ASSERT_EQ(res->status, 200) << res->body;
    const auto items = json::parse(res->body);
    // The size is asserted first because the lines below index into the list, and the results
    // follow the order of the request.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].at("path"), kPath);
    EXPECT_TRUE(items[0].at("error").is_null());
    EXPECT_EQ(fetch(items[0].at("signedURL"))->body, kBytes);
    EXPECT_TRUE(items[1].at("signedURL").is_null());
    EXPECT_TRUE(items[2].at("signedURL").is_null()) << "no object stored there";
    // A "paths" value that is not a list makes the whole request fail, unlike a single path that
    // cannot be signed.
    EXPECT_EQ(storage_error(sign("tracker-screenshots", {{"expiresIn", 60}, {"paths", "x"}},
                                 server.supabase_headers(owner))),
              std::make_pair(std::string("400"), std::string("Bad Request")));
}
