#include <gtest/gtest.h>

#include "devserver_process.hpp"

using nlohmann::json;
using quorvel_devserver_test::DevserverProcess;

namespace {

class DevserverFaults : public ::testing::Test {
  protected:
    DevserverProcess server;
    std::string token = server.sign_in().access_token;

    httplib::Result select_contracts(int read_timeout_secs = 10) {
        auto c = server.client();
        c.set_read_timeout(read_timeout_secs);
        return c.Get("/rest/v1/contracts?select=id", server.supabase_headers(token));
    }
    httplib::Result session() {
        return server.client().Post("/api/tracker/session", DevserverProcess::bearer(token), "{}",
                                    "application/json");
    }
};

}  // namespace

TEST_F(DevserverFaults, StatusAndBodyForTheNextMatchesOnly) {
    server.add_fault({{"path_prefix", "/rest/v1/contracts"},
                      {"method", "GET"},
                      {"status", 503},
                      {"body", R"({"message":"down"})"},
                      {"times", 2}});
    for (int i = 0; i < 2; ++i) {
        auto res = select_contracts();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 503);
        EXPECT_EQ(res->body, R"({"message":"down"})");
    }
    EXPECT_EQ(select_contracts()->status, 200);
    EXPECT_EQ(server.request_count("GET /rest/v1/contracts"), 3);
}

TEST_F(DevserverFaults, MethodAndPrefixMustBothMatch) {
    server.add_fault({{"path_prefix", "/rest/v1/contracts"}, {"method", "POST"}, {"status", 500}});
    server.add_fault({{"path_prefix", "/api/tracker/"}, {"status", 502}});
    EXPECT_EQ(select_contracts()->status, 200);
    EXPECT_EQ(session()->status, 502);
    EXPECT_EQ(session()->status, 200);
}

TEST_F(DevserverFaults, DeleteRemovesEveryRule) {
    server.add_fault({{"path_prefix", "/"}, {"status", 500}, {"times", 100}});
    server.clear_faults();
    EXPECT_EQ(select_contracts()->status, 200);
    const json bad_rules[] = {json::object(),
                              {{"path_prefix", ""}},
                              {{"path_prefix", "/x"}, {"status", 42}},
                              {{"path_prefix", "/x"}, {"times", 0}},
                              {{"path_prefix", "/x"}, {"colour", 1}}};
    for (const auto& rule : bad_rules) {
        auto res = server.client().Post("/__admin/faults", server.admin_headers(), rule.dump(),
                                        "application/json");
        EXPECT_EQ(res->status, 400) << rule.dump();
    }
}

TEST_F(DevserverFaults, DelayHoldsTheAnswerBack) {
    server.add_fault({{"path_prefix", "/rest/v1/contracts"}, {"delay_ms", 2500}});
    auto impatient = select_contracts(1);
    ASSERT_FALSE(impatient);
    EXPECT_EQ(impatient.error(), httplib::Error::Read);
    // The rule is used up; a delay-only rule then lets the request through.
    server.add_fault({{"path_prefix", "/rest/v1/contracts"}, {"delay_ms", 200}});
    auto patient = select_contracts();
    ASSERT_TRUE(patient);
    EXPECT_EQ(patient->status, 200);
}

TEST_F(DevserverFaults, DropCutsTheConnectionWithoutStoringAnything) {
    server.add_fault({{"path_prefix", "/rest/v1/time_blocks"}, {"method", "POST"}, {"drop", true}});
    const json row = {{"id", "dddddddd-0000-4000-8000-000000000001"},
                      {"contract_id", quorvel_devserver_test::kDemoPlainContract},
                      {"block_start", "2025-03-10T09:00:00Z"},
                      {"tracked_secs", 600},
                      {"source", "tracked"},
                      {"memo", nullptr},
                      {"active_window_title", nullptr},
                      {"screenshot_path", nullptr},
                      {"thumbnail_path", nullptr},
                      {"screenshot_missing", true},
                      {"capture_withheld", false},
                      {"captured_at", nullptr}};
    auto headers = server.supabase_headers(token);
    headers.emplace("Prefer", "resolution=merge-duplicates");
    auto dropped =
        server.client().Post("/rest/v1/time_blocks", headers, row.dump(), "application/json");
    EXPECT_FALSE(dropped);
    EXPECT_EQ(server.admin_get("/__admin/time_blocks").size(), 5u);  // the seeded ones
    auto stored =
        server.client().Post("/rest/v1/time_blocks", headers, row.dump(), "application/json");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 201);
    EXPECT_EQ(server.admin_get("/__admin/time_blocks").size(), 6u);
}
