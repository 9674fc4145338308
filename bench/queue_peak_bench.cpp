// Peak resident memory of reading a queue of 1,000 blocks (115 KB screenshot and 2.5 KB
// thumbnail each): the whole list at once against one block at a time.
//
// ru_maxrss is a per-process high-water mark, so each reading case must run alone in a
// fresh process, after the file has been filled by a run of its own:
//   queue_peak_bench --benchmark_filter=BM_Fill
//   queue_peak_bench --benchmark_filter=BM_PeakPending/
//   queue_peak_bench --benchmark_filter=BM_PeakNextPendingWalk/
// The file is QUORVEL_QUEUE_PEAK_DB, or queue_peak_bench.sqlite3 in the temp directory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "bench_blocks.hpp"
#include "tracker_core/queue.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tracker_core;
using bench_blocks::max_rss_kib;

constexpr int kRows = 1000;

fs::path db_path() {
    if (const char* env = std::getenv("QUORVEL_QUEUE_PEAK_DB"))
        return env;
    return fs::temp_directory_path() / "queue_peak_bench.sqlite3";
}

std::unique_ptr<OfflineQueue> open_or_null(benchmark::State& state) {
    auto q = OfflineQueue::open(db_path());
    if (!q) {
        state.SkipWithError(q.error().message().c_str());
        return nullptr;
    }
    return std::move(q).value();
}

// Opens the filled file; null (and the case skipped) when it is not there.
std::unique_ptr<OfflineQueue> open_filled(benchmark::State& state) {
    if (!fs::exists(db_path())) {
        state.SkipWithError("run --benchmark_filter=BM_Fill first");
        return nullptr;
    }
    auto q = open_or_null(state);
    if (q && q->pending_count().value() != kRows) {
        state.SkipWithError("queue does not hold 1000 rows; run BM_Fill");
        return nullptr;
    }
    return q;
}

void report(benchmark::State& state, double before) {
    state.counters["rss_before_kib"] = before;
    state.counters["peak_rss_kib"] = max_rss_kib();
}

void BM_Fill(benchmark::State& state) {
    for (auto _ : state) {
        fs::remove(db_path());
        auto q = open_or_null(state);
        if (!q)
            return;
        std::mt19937 rng(7);
        const Uuid contract = Uuid::parse("5f0c1b2a-3d4e-4f60-8a7b-9c0d1e2f3a4b").value();
        for (int i = kRows - 1; i >= 0; --i) {
            const FinalizedBlock f = bench_blocks::sized_block(i, rng, contract);
            if (!q->enqueue(f))
                state.SkipWithError("enqueue failed");
        }
    }
}
BENCHMARK(BM_Fill)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PeakPending(benchmark::State& state) {
    auto q = open_filled(state);
    if (!q)
        return;
    const double before = max_rss_kib();
    for (auto _ : state) {
        auto all = q->pending();
        if (!all || all->size() != kRows)
            state.SkipWithError("pending failed");
        benchmark::DoNotOptimize(all);
    }
    report(state, before);
}
BENCHMARK(BM_PeakPending)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PeakNextPendingWalk(benchmark::State& state) {
    auto q = open_filled(state);
    if (!q)
        return;
    const double before = max_rss_kib();
    for (auto _ : state) {
        int seen = 0;
        std::optional<QueueCursor> cursor;
        for (;;) {
            auto next = q->next_pending(cursor);
            if (!next) {
                state.SkipWithError("next_pending failed");
                break;
            }
            if (!next.value())
                break;
            benchmark::DoNotOptimize(next.value()->block.screenshot_bytes->data());
            cursor = std::move(next.value()->cursor);
            ++seen;
        }
        if (seen != kRows)
            state.SkipWithError("walk missed rows");
    }
    report(state, before);
}
BENCHMARK(BM_PeakNextPendingWalk)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
