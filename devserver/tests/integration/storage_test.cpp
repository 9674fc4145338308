/*
 * Drives a running devserver over HTTP and checks how its screenshot storage accepts, replaces,
 * refuses and deletes objects. The fixture signs in first, and its helpers then send uploads and
 * deletions with that token and with paths left unencoded. Effects are read back through the admin
 * routes, which show the stored bytes and the object list apart from the storage answers under
 * test. Refusals are judged by the code inside the JSON body, because the HTTP status alone is 400
 * for different errors.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "devserver_process.hpp"

using nlohmann::json;
using quorvel_devserver_test::DevserverProcess;
using quorvel_devserver_test::kDemoAiContract;
using quorvel_devserver_test::kDemoLimitedContract;

namespace {

// Ends in a slash, so a path that itself starts with one yields a double slash in the URL; the
// traversal cases make use of that.
const std::string kBucket = "/storage/v1/object/tracker-screenshots/";

// The code a storage answer carries: the hosted service answers errors with HTTP 400 and
// the real code as text in "statusCode"; 0 for any other form.
int storage_code(const httplib::Result& res) {
    // A failed transport also ends up as 0, so tests that need to tell it from a wrong answer
    // assert on the result first.
    if (!res || res->status != 400)
        return 0;
    // With exceptions turned off, a body that isn't JSON becomes a discarded value, which fails
    // the is_object() check and gives 0. A body with "statusCode":"409" gives 409.
    const auto body = json::parse(res->body, nullptr, false);
    if (!body.is_object() || !body.contains("statusCode") || !body["statusCode"].is_string())
        return 0;
    return std::stoi(body["statusCode"].get<std::string>());
}

// GoogleTest builds a new fixture for each test, so each one gets its own process and temporary
// data folder and can't see objects left by another.
class DevserverStorage : public ::testing::Test {
  protected:
    DevserverProcess server;
    // Must stay declared after server: members are initialised in declaration order, and signing
    // in needs the running process.
    std::string token = server.sign_in().access_token;

    httplib::Client raw_client() {
        auto c = server.client();
        c.set_url_encode(false);  // send paths exactly as written
        return c;
    }
    httplib::Result upload(const std::string& path, const std::string& bytes, bool upsert,
                           const std::string& who = "") {
        // The token is read at call time, so a test that assigns a new one changes what later
        // uploads send. An empty who means the fixture's user, not a request without a token.
        auto headers = server.supabase_headers(who.empty() ? token : who);
        if (upsert)
            headers.emplace("x-upsert", "true");
        return raw_client().Post((kBucket + path).c_str(), headers, bytes, "image/webp");
    }
    httplib::Result remove(const std::string& path) {
        return raw_client().Delete((kBucket + path).c_str(), server.supabase_headers(token));
    }
};

}  // namespace

TEST_F(DevserverStorage, UploadReplaceAndDelete) {
    const std::string path = std::string(kDemoLimitedContract) + "/2025-03-10/block.webp";
    ASSERT_EQ(upload(path, "first", true)->status, 200);
    EXPECT_EQ(server.object_bytes(path), "first");
    // Without x-upsert an existing object is a conflict, and the next check shows that the refused
    // bytes did not replace the old ones.
    EXPECT_EQ(storage_code(upload(path, "second", false)), 409);
    EXPECT_EQ(server.object_bytes(path), "first");
    ASSERT_EQ(upload(path, "second", true)->status, 200);
    EXPECT_EQ(server.object_bytes(path), "second");
    // Stays null if no item matches; indexing it then yields null members, so the checks below
    // fail instead of throwing.
    json entry;
    for (const auto& item : server.admin_get("/__admin/objects")) {
        if (item["path"] == path)
            entry = item;
    }
    EXPECT_EQ(entry["bucket"], "tracker-screenshots");
    // "second" has 6 bytes and "first" has 5, so this also shows that the listing was updated by
    // the replacement.
    EXPECT_EQ(entry["size"], 6);
    EXPECT_EQ(entry["content_type"], "image/webp");
    // sha256("second")
    EXPECT_EQ(entry["sha256"], "16367aacb67a4a017c8da8ab95682ccb390863780f7114dda0a0e0c55644c7c4");

    EXPECT_EQ(remove(path)->status, 200);
    EXPECT_EQ(server.object_bytes(path), std::nullopt);
    // object_bytes gives nullopt for any answer but 200, so a second deletion confirms that the
    // object is really gone.
    auto missing = remove(path);
    EXPECT_EQ(storage_code(missing), 404) << missing->body;
}

TEST_F(DevserverStorage, PathsOutsideTheUsersContractsAreRefused) {
    const auto before = server.admin_get("/__admin/objects");
    const auto stranger = server.sign_in("stranger@quorvel.test").access_token;
    // The first path segment names the contract. The cases are a demo contract the stranger has no
    // access to, a segment that is no UUID, and a well-formed UUID outside the stranger's
    // contracts.
    const std::string cases[] = {
        std::string(kDemoAiContract) + "/2025-03-10/x.webp",
        "not-a-contract/x.webp",
        "99999999-9999-4999-8999-999999999999/x.webp",
    };
    for (const auto& path : cases) {
        auto res = upload(path, "x", true, stranger);
        ASSERT_TRUE(res);
        EXPECT_EQ(storage_code(res), 403) << path;
        // An object the policies hide is not found for a deletion either.
        auto del = raw_client().Delete((kBucket + path).c_str(), server.supabase_headers(stranger));
        EXPECT_EQ(storage_code(del), 404) << path;
    }
    // Comparing with the earlier snapshot works whether or not the seeded data already holds
    // objects.
    EXPECT_EQ(server.admin_get("/__admin/objects"), before);
}

TEST_F(DevserverStorage, TraversalAttemptsGive400AndStoreNothing) {
    const auto before = server.admin_get("/__admin/objects");
    // The fixture's user may write to this contract, as the first test shows, so a refusal here
    // comes from the path's form and not from the policies, which would give 403.
    const std::string c = kDemoLimitedContract;
    // Covers dot segments written plainly, percent-encoded in either letter case, half-encoded and
    // double-encoded (%252e decodes to %2e, then to a dot), as well as encoded slashes,
    // backslashes, a zero byte and empty segments.
    const std::string cases[] = {
        c + "/../x.webp",     c + "/%2e%2e/x.webp",
        c + "/%2E%2E/x.webp", c + "/%252e%252e/x.webp",
        c + "/.%2e/x.webp",   c + "/..%2fx.webp",
        c + "/..%5cx.webp",   c + "/..\\x.webp",
        c + "/a%00.webp",     c + "//x.webp",
        "/etc/passwd",        "%2fetc%2fpasswd",
        c + "/./x.webp",      c + "/",
    };
    for (const auto& path : cases) {
        auto res = upload(path, "x", true);
        ASSERT_TRUE(res) << path;
        // Requires 400 as the "statusCode" in the body; a bare HTTP 400 without it would count as
        // 0 and fail.
        EXPECT_EQ(storage_code(res), 400) << path;
        auto del = remove(path);
        ASSERT_TRUE(del) << path;
        EXPECT_EQ(storage_code(del), 400) << path;
    }
    EXPECT_EQ(server.admin_get("/__admin/objects"), before);
    // This is where "<contract>/../x.webp" would land if it were resolved below the objects
    // folder.
    EXPECT_FALSE(std::filesystem::exists(server.data_dir() / "objects" / "x.webp"));
}

TEST_F(DevserverStorage, ReleaseManifestIsServedFromTheDataFolderWhenPresent) {
    const char* manifest = "/storage/v1/object/public/desktop-releases/latest.json";
    EXPECT_EQ(storage_code(server.client().Get(manifest)), 404);
    const auto folder = server.data_dir() / "public" / "desktop-releases";
    std::filesystem::create_directories(folder);
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the request. The server is already running and must pick it up without a
    // restart.
    std::ofstream(folder / "latest.json") << R"({"version":"9.9.9"})";
    auto res = server.client().Get(manifest);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"version":"9.9.9"})");
    // Needs the raw client so that the ".." reaches the server. A public path that climbs out of
    // its folder is answered as not found, not with the 400 that object uploads get.
    EXPECT_EQ(storage_code(raw_client().Get(
                  "/storage/v1/object/public/desktop-releases/../devserver.sqlite3")),
              404);
}

TEST_F(DevserverStorage, ErrorsComeInTheHostedServicesForm) {
    const std::string path = std::string(kDemoLimitedContract) + "/2025-03-10/e.webp";
    // The order matters: this token is taken before the expiry call and has to be stale
    // afterwards, while the fixture's token and the stranger's are issued after it, so their cases
    // fail for their own reasons.
    const auto expiring = server.sign_in().access_token;
    server.expire_access_tokens();
    token = server.sign_in().access_token;
    const auto stranger = server.sign_in("stranger@quorvel.test").access_token;
    struct Case {
        const char* what;
        // Held as a callable so that each request goes out inside the loop, one after the other,
        // and not while the table is built.
        std::function<httplib::Result()> send;
        int code;
        const char* error;
        const char* message_part;
    };
    // Three cases share code 403 and "Unauthorized", so the message part is what tells them apart.
    // The last body is 20 * 1024 * 1024 + 1 = 20971521 bytes, one more than 20 MiB.
    const Case cases[] = {
        {"missing object", [&] { return remove(path); }, 404, "not_found", "Object not found"},
        {"expired token", [&] { return upload(path, "x", true, expiring); }, 403, "Unauthorized",
         "\"exp\""},
        {"unknown token", [&] { return upload(path, "x", true, "made-up"); }, 403, "Unauthorized",
         "JWT"},
        {"policy denial", [&] { return upload(path, "x", true, stranger); }, 403, "Unauthorized",
         "row-level security"},
        {"not a WebP",
         [&] {
             auto headers = server.supabase_headers(token);
             // Posts directly because upload() fixes the content type to image/webp.
             return raw_client().Post((kBucket + path).c_str(), headers, "x", "image/png");
         },
         415, "invalid_mime_type", "image/png"},
        {"too large", [&] { return upload(path, std::string(20 * 1024 * 1024 + 1, 'x'), true); },
         413, "Payload too large", "maximum allowed size"},
    };
    for (const auto& c : cases) {
        const auto res = c.send();
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, 400) << c.what;
        const auto body = json::parse(res->body, nullptr, false);
        EXPECT_EQ(body.value("statusCode", ""), std::to_string(c.code)) << c.what << res->body;
        EXPECT_EQ(body.value("error", ""), c.error) << c.what;
        EXPECT_NE(body.value("message", "").find(c.message_part), std::string::npos)
            << c.what << res->body;
    }
    EXPECT_EQ(server.object_bytes(path), std::nullopt);
}

TEST_F(DevserverStorage, AMultipartUploadStoresTheFilePart) {
    const std::string path = std::string(kDemoLimitedContract) + "/2025-03-10/form.webp";
    // The explicit length keeps the zero byte after "RIFF" from ending the string. The 17 bytes
    // are the 16 written ones plus the literal's own terminating zero; zero and 0xff bytes show
    // that the part is stored unaltered.
    const std::string bytes("RIFF\0\x01\x02WEBPVP8 \xff", 17);
    // The shape a standard client sends: a cache-control field and an unnamed file part.
    const httplib::MultipartFormDataItems items = {
        {"cacheControl", "3600", "", ""},
        {"", bytes, "blob", "image/webp"},
    };
    auto headers = server.supabase_headers(token);
    headers.emplace("x-upsert", "true");
    auto res = raw_client().Post((kBucket + path).c_str(), headers, items);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(server.object_bytes(path), bytes);
}
