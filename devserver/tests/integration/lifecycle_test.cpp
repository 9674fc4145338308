#include <gtest/gtest.h>
#include <sys/wait.h>

#include "devserver_process.hpp"

using nlohmann::json;
using quorvel_devserver_test::DevserverConfig;
using quorvel_devserver_test::DevserverProcess;

TEST(DevserverLifecycle, SeedIsIdempotentAndDataSurvivesARestart) {
    DevserverProcess server;
    const auto token = server.sign_in().access_token;
    const auto contracts = [&](const std::string& t) {
        auto res = server.client().Get("/rest/v1/contracts?select=id,status,title,client_name",
                                       server.supabase_headers(t));
        return json::parse(res->body);
    };
    const json before = contracts(token);
    ASSERT_EQ(before.size(), 4u);
    const auto blocks_before = server.admin_get("/__admin/time_blocks");
    ASSERT_EQ(blocks_before.size(), 5u);
    const auto objects_before = server.admin_get("/__admin/objects");
    ASSERT_EQ(objects_before.size(), 10u);  // a screenshot and a thumbnail per seeded block

    server.restart();  // seeds again on the same data folder
    EXPECT_TRUE(WIFEXITED(server.last_exit_status()));
    EXPECT_EQ(WEXITSTATUS(server.last_exit_status()), 0);
    EXPECT_EQ(contracts(token), before) << "the access token and the rows survive";
    EXPECT_EQ(server.admin_get("/__admin/time_blocks"), blocks_before);
    EXPECT_EQ(server.admin_get("/__admin/objects"), objects_before);
}

TEST(DevserverLifecycle, ATakenPortIsReportedInsteadOfAListeningLine) {
    DevserverProcess first;
    DevserverConfig config;
    config.extra_args = {"--listen", "127.0.0.1:" + std::to_string(first.port())};
    EXPECT_THROW(DevserverProcess second(config), std::runtime_error);
}

TEST(DevserverLifecycle, DemoTotalsAreNotAllZero) {
    DevserverProcess server;
    const auto token = server.sign_in().access_token;
    std::int64_t sum = 0;
    for (const char* view :
         {"contract_daily_totals", "contract_weekly_totals", "contract_monthly_totals"}) {
        auto res =
            server.client().Get(("/rest/v1/" + std::string(view) + "?select=tracked_secs").c_str(),
                                server.supabase_headers(token));
        for (const auto& row : json::parse(res->body))
            sum += row["tracked_secs"].get<std::int64_t>();
    }
    EXPECT_GT(sum, 0);
    auto active = server.client().Get(
        "/rest/v1/contracts?status=eq.active&select=weekly_limit_hours,ai_summary_enabled",
        server.supabase_headers(token));
    const auto rows = json::parse(active->body);
    ASSERT_EQ(rows.size(), 3u);
    int limited = 0, ai = 0;
    for (const auto& row : rows) {
        limited += row["weekly_limit_hours"] == 40.0 ? 1 : 0;
        ai += row["ai_summary_enabled"] == true ? 1 : 0;
    }
    EXPECT_EQ(limited, 1);
    EXPECT_EQ(ai, 1);
}

TEST(DevserverLifecycle, WithoutAnAdminTokenThereAreNoAdminRoutes) {
    DevserverConfig config;
    config.admin_token.clear();
    DevserverProcess server(config);
    auto res =
        server.client().Post("/__admin/magic-link", R"({"email":"a@b.c"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    DevserverProcess guarded;
    auto wrong = guarded.client().Post("/__admin/magic-link", DevserverProcess::bearer("guess"),
                                       R"({"email":"a@b.c"})", "application/json");
    EXPECT_EQ(wrong->status, 401);
}
