/*
 * Checks the cached weekly tracked seconds at three levels: a direct refresh into the cache, a
 * weekly limit that keeps slots from opening, and the tracking loop's periodic refresh. The first
 * test calls the refresh itself, while the others start tracking through the harness and judge by
 * captures, pending blocks and request counts.
 */
#include "backend/weekly_totals.hpp"

#include <gtest/gtest.h>

#include "tracking_harness.hpp"

namespace app_lib {
namespace {

using harness::Harness;
using quorvel_devserver_test::kDemoLimitedContract;

TEST(WeeklyTotalsTest, RefreshStoresTheLatestWeekAndKeepsTheFigureWhenTheFetchFails) {
    Harness h;
    const tracker_core::SupabaseClient client(h.server.base_url(),
                                              h.server.config().publishable_key);
    std::mutex refresh_lock;
    CachedWeeklyTotalsProvider cache;
    const auto limited = *tracker_core::Uuid::parse(kDemoLimitedContract);
    const auto unknown = tracker_core::Uuid::new_v4();

    // Reads the expected figure straight from the REST endpoint, newest week first and one row, so
    // it does not depend on the code under test. It needs the stored access token, so it must run
    // before the store is cleared.
    auto res = h.server.client().Get(
        (std::string("/rest/v1/contract_weekly_totals?contract_id=eq.") + kDemoLimitedContract +
         "&select=tracked_secs&order=week.desc&limit=1")
            .c_str(),
        h.server.supabase_headers(h.store->stored()->access_token));
    ASSERT_TRUE(res && res->status == 200);
    const auto expected =
        nlohmann::json::parse(res->body).at(0).at("tracked_secs").get<std::uint32_t>();
    // A zero here would make a fetched figure look the same as one never fetched.
    ASSERT_GT(expected, 0u);

    EXPECT_EQ(cache.current_week_tracked_secs(limited), 0u);  // never fetched
    ASSERT_TRUE(refresh_weekly_total(cache, client, *h.store, refresh_lock, limited));
    EXPECT_EQ(cache.current_week_tracked_secs(limited), expected);

    // A contract without a weekly row replaces an earlier figure with 0.
    cache.set(unknown, 999);
    ASSERT_TRUE(refresh_weekly_total(cache, client, *h.store, refresh_lock, unknown));
    EXPECT_EQ(cache.current_week_tracked_secs(unknown), 0u);

    // Without tokens the refresh fails, and a failure keeps the old figure, unlike a successful
    // answer with no row, which overwrites it with 0.
    h.store->clear();
    auto failed = refresh_weekly_total(cache, client, *h.store, refresh_lock, limited);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "not signed in");
    EXPECT_EQ(cache.current_week_tracked_secs(limited), expected);
}

TEST(WeeklyTotalsTest, AContractAlreadyOverItsLimitNeverOpensASlot) {
    Harness h;
    auto args = Harness::start_args(kDemoLimitedContract);
    args["weeklyLimitHours"] = 0.01;  // 36 s, less than the seeded blocks of this week
    ASSERT_TRUE(start_tracking(h.state, h.app, args, h.options()));
    ASSERT_TRUE(h.app.wait_for_event("sync-status"));
    // Five seconds past a ten-minute slot boundary, so a slot opened earlier would be closed by
    // the loop and leave a pending block.
    h.set_time("2026-03-14T10:20:05Z");
    ASSERT_TRUE(h.app.wait_for_event("sync-status", 5));
    ASSERT_TRUE(stop_tracking(h.state, h.app));
    EXPECT_EQ(h.capture->call_count(), 0u);
    // Stopping closes an open slot into a block, so an empty queue after the stop also shows that
    // none was open.
    EXPECT_EQ(h.pending(), 0u);
    // Only the refresh before the engine was made: the timer's first firing is that one.
    EXPECT_EQ(h.server.request_count("GET /rest/v1/contract_weekly_totals"), 1);
}

TEST(WeeklyTotalsTest, TheLoopRefreshesTheWeeklyFigureOnItsTimer) {
    Harness h;
    auto options = h.options();
    options.weekly_interval = std::chrono::milliseconds(100);
    ASSERT_TRUE(start_tracking(h.state, h.app, Harness::start_args(kDemoLimitedContract), options));
    // One request comes from the refresh at the start, so five mean at least four timer firings,
    // about 400 ms at this interval.
    EXPECT_TRUE(harness::eventually(
        [&] { return h.server.request_count("GET /rest/v1/contract_weekly_totals") >= 5; }));
    ASSERT_TRUE(stop_tracking(h.state, h.app));
}

}  // namespace
}  // namespace app_lib
