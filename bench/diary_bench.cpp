// The work diary's page for a full week: five contracts of one contractor, each with 7 days
// x 144 ten-minute blocks (1008 a contract, 120 s each so that the five fill every slot).
//
// In process, the render of one contract's week from its records (no database, no images):
//   diary_bench --benchmark_filter=BM_RenderWeek
// Whole, the page as a browser gets it from a quorvel-portal on a throw-away PostgreSQL 15
// with the migrations, over loopback; the thumbnails' signing call is answered 404 by the
// stand-in, so the page has no images. Counters: the HTML's bytes and the database
// transactions per page, which stay the same whatever the number of blocks:
//   diary_bench --benchmark_filter=BM_PortalWeekPage
// Both report min and median over their repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backend.hpp"
#include "diary_render.hpp"
#include "diary_week.hpp"

namespace {

using namespace std::chrono;

constexpr int kBlocksPerWeek = 7 * 144;

double min_of(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

portal::DiaryWeek full_week(const portal::IsoWeek& week) {
    portal::DiaryWeek w;
    w.contract = {"e0000000-0000-4000-8000-000000000001", "Contract 1", "Client 1", 51, 40.0, true};
    const std::int64_t monday = sys_seconds{week.monday}.time_since_epoch().count();
    for (int s = 0; s < kBlocksPerWeek; ++s) {
        portal::DiaryBlock b;
        b.id = portal_test::new_uuid();
        b.start = monday + s * 600;
        b.tracked_secs = 120;
        b.source = "tracked";
        b.memo = "Implementing the checkout flow step " + std::to_string(s / 6);
        b.window_title = "Visual Studio Code — cart_controller.ts";
        b.screenshot_path = w.contract.id + "/d/" + std::to_string(s) + ".webp";
        b.thumbnail_path = w.contract.id + "/d/" + std::to_string(s) + "-thumb.webp";
        w.blocks.push_back(std::move(b));
    }
    for (int d = 0; d < 7; ++d)
        w.days.push_back({week.monday + days{d}, 144 * 120, 144 * 120 * 51 / 3600.0});
    w.week_secs = kBlocksPerWeek * 120;
    w.week_amount = static_cast<double>(w.week_secs) * 51 / 3600.0;
    return w;
}

void BM_RenderWeek(benchmark::State& state) {
    const auto week = portal::week_of(floor<days>(system_clock::now()));
    const auto data = full_week(week);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto html = portal::render_week_page(data, week, {}, {true, "token"});
        bytes = html.size();
        benchmark::DoNotOptimize(html);
    }
    state.counters["html_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderWeek)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", min_of);

std::string seed_sql() {
    const std::string monday = "(date_trunc('week', now() at time zone 'UTC') at time zone 'UTC')";
    return "insert into public.contracts (id, user_id, title, client_name, hourly_rate, "
           "weekly_limit_hours) select ('e0000000-0000-4000-8000-00000000000' || g)::uuid, '" +
           std::string(portal_test::kUserA) +
           "', 'Contract ' || g, 'Client ' || g, 50 + g, 40 from generate_series(1, 5) g;"
           "insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source, "
           "memo, active_window_title, screenshot_path, thumbnail_path, captured_at) "
           "select gen_random_uuid(), c.id, " +
           monday +
           " + s * interval '10 minutes', 120, 'tracked', 'Implementing the checkout flow step "
           "' || (s / 6), 'Visual Studio Code — cart_controller.ts', c.id || '/d/' || s || "
           "'.webp', c.id || '/d/' || s || '-thumb.webp', now() from public.contracts c, "
           "generate_series(0, 1007) s where c.title like 'Contract %';";
}

long transactions(portal_test::Backend& backend) {
    // A backend that has gone idle flushes its statistics at the latest ten seconds later.
    std::this_thread::sleep_for(seconds(11));
    return std::stol(backend.sql(
        "select xact_commit + xact_rollback from pg_stat_database where datname = 'postgres'"));
}

void BM_PortalWeekPage(benchmark::State& state) {
    static portal_test::Backend* backend = [] {
        auto* b = new portal_test::Backend();
        b->sql(seed_sql());
        return b;
    }();
    static portal_test::PortalProcess* portal = new portal_test::PortalProcess(backend->env(false));
    const std::string token = backend->sign_in(portal_test::kUserA);
    const httplib::Headers headers = {{"Cookie", "quorvel_diary_session=" + token}};
    const std::string path = "/portal/contracts/e0000000-0000-4000-8000-000000000001";
    auto client = portal->client();
    std::size_t bytes = 0;
    auto warm = client.Get(path.c_str(), headers);
    if (!warm || warm->status != 200) {
        state.SkipWithError("the week page did not answer 200");
        return;
    }
    const long before = transactions(*backend);
    std::int64_t pages = 0;
    for (auto _ : state) {
        auto res = client.Get(path.c_str(), headers);
        if (!res || res->status != 200) {
            state.SkipWithError("the week page did not answer 200");
            return;
        }
        bytes = res->body.size();
        ++pages;
    }
    const long after = transactions(*backend);
    state.counters["html_bytes"] = static_cast<double>(bytes);
    // The psql call that reads the figure is one transaction of its own.
    state.counters["db_transactions_per_page"] =
        static_cast<double>(after - before - 1) / static_cast<double>(pages);
}
BENCHMARK(BM_PortalWeekPage)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", min_of);

}  // namespace

BENCHMARK_MAIN();
