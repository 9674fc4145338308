#include <gtest/gtest.h>

#include <fstream>

#include "devserver_process.hpp"

using nlohmann::json;
using quorvel_devserver_test::DevserverProcess;
using quorvel_devserver_test::kDemoAiContract;
using quorvel_devserver_test::kDemoLimitedContract;

namespace {

const std::string kBucket = "/storage/v1/object/tracker-screenshots/";

class DevserverStorage : public ::testing::Test {
  protected:
    DevserverProcess server;
    std::string token = server.sign_in().access_token;

    httplib::Client raw_client() {
        auto c = server.client();
        c.set_url_encode(false);  // send paths exactly as written
        return c;
    }
    httplib::Result upload(const std::string& path, const std::string& bytes, bool upsert,
                           const std::string& who = "") {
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
    EXPECT_EQ(upload(path, "second", false)->status, 409);
    EXPECT_EQ(server.object_bytes(path), "first");
    ASSERT_EQ(upload(path, "second", true)->status, 200);
    EXPECT_EQ(server.object_bytes(path), "second");
    json entry;
    for (const auto& item : server.admin_get("/__admin/objects")) {
        if (item["path"] == path)
            entry = item;
    }
    EXPECT_EQ(entry["bucket"], "tracker-screenshots");
    EXPECT_EQ(entry["size"], 6);
    EXPECT_EQ(entry["content_type"], "image/webp");
    // sha256("second")
    EXPECT_EQ(entry["sha256"], "16367aacb67a4a017c8da8ab95682ccb390863780f7114dda0a0e0c55644c7c4");

    EXPECT_EQ(remove(path)->status, 200);
    EXPECT_EQ(server.object_bytes(path), std::nullopt);
    auto missing = remove(path);
    EXPECT_EQ(missing->status, 404);
    EXPECT_FALSE(json::parse(missing->body, nullptr, false).is_discarded());
}

TEST_F(DevserverStorage, PathsOutsideTheUsersContractsAreRefused) {
    const auto before = server.admin_get("/__admin/objects");
    const auto stranger = server.sign_in("stranger@quorvel.test").access_token;
    const std::string cases[] = {
        std::string(kDemoAiContract) + "/2025-03-10/x.webp",
        "not-a-contract/x.webp",
        "99999999-9999-4999-8999-999999999999/x.webp",
    };
    for (const auto& path : cases) {
        auto res = upload(path, "x", true, stranger);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << path;
    }
    EXPECT_EQ(server.admin_get("/__admin/objects"), before);
}

TEST_F(DevserverStorage, TraversalAttemptsGive400AndStoreNothing) {
    const auto before = server.admin_get("/__admin/objects");
    const std::string c = kDemoLimitedContract;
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
        EXPECT_EQ(res->status, 400) << path;
        auto del = remove(path);
        ASSERT_TRUE(del) << path;
        EXPECT_EQ(del->status, 400) << path;
    }
    EXPECT_EQ(server.admin_get("/__admin/objects"), before);
    EXPECT_FALSE(std::filesystem::exists(server.data_dir() / "objects" / "x.webp"));
}

TEST_F(DevserverStorage, ReleaseManifestIsServedFromTheDataFolderWhenPresent) {
    const char* manifest = "/storage/v1/object/public/desktop-releases/latest.json";
    EXPECT_EQ(server.client().Get(manifest)->status, 404);
    const auto folder = server.data_dir() / "public" / "desktop-releases";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "latest.json") << R"({"version":"9.9.9"})";
    auto res = server.client().Get(manifest);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"version":"9.9.9"})");
    EXPECT_EQ(
        raw_client().Get("/storage/v1/object/public/desktop-releases/../devserver.sqlite3")->status,
        404);
}
