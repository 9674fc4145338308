// Offline queue costs with blocks of realistic size: a 115 KB screenshot and a 2.5 KB
// thumbnail per block, in a real SQLite file under the system temp directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "bench_blocks.hpp"
#include "temp_dir.hpp"
#include "tracker_core/queue.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tracker_core;

constexpr int kRows = 1000;

using bench_blocks::kScreenshotBytes;
using bench_blocks::kThumbnailBytes;
using test_support::TempDir;

const Uuid kContract = Uuid::parse("5f0c1b2a-3d4e-4f60-8a7b-9c0d1e2f3a4b").value();

FinalizedBlock sized_block(int slot, std::mt19937& rng) {
    return bench_blocks::sized_block(slot, rng, kContract);
}

std::unique_ptr<OfflineQueue> open_or_throw(const fs::path& path) {
    auto q = OfflineQueue::open(path);
    if (!q)
        throw std::runtime_error(q.error().message());
    return std::move(q).value();
}

// One queue of kRows blocks, built on first use and shared by the read benchmarks.
OfflineQueue& filled_queue() {
    static TempDir dir;
    static std::unique_ptr<OfflineQueue> queue = [] {
        auto q = open_or_throw(dir.path() / "queue.sqlite3");
        std::mt19937 rng(7);
        // Enqueued in reverse slot order, so that reading has to sort.
        for (int i = kRows - 1; i >= 0; --i) {
            if (!q->enqueue(sized_block(i, rng)))
                throw std::runtime_error("enqueue failed");
        }
        return q;
    }();
    return *queue;
}

void BM_Enqueue(benchmark::State& state) {
    TempDir dir;
    auto q = open_or_throw(dir.path() / "queue.sqlite3");
    std::mt19937 rng(1);
    int slot = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto block = sized_block(slot++, rng);
        state.ResumeTiming();
        if (!q->enqueue(block))
            state.SkipWithError("enqueue failed");
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(kScreenshotBytes + kThumbnailBytes));
}
BENCHMARK(BM_Enqueue)->Unit(benchmark::kMillisecond);

void BM_PendingCount(benchmark::State& state) {
    auto& q = filled_queue();
    for (auto _ : state) {
        auto n = q.pending_count();
        if (!n || *n != kRows)
            state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_PendingCount)->Unit(benchmark::kMicrosecond);

void BM_NextPendingWalk(benchmark::State& state) {
    auto& q = filled_queue();
    for (auto _ : state) {
        int seen = 0;
        std::optional<QueueCursor> cursor;
        for (;;) {
            auto next = q.next_pending(cursor);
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
    state.counters["rows"] = kRows;
}
BENCHMARK(BM_NextPendingWalk)->Unit(benchmark::kMillisecond);

void BM_Pending(benchmark::State& state) {
    auto& q = filled_queue();
    for (auto _ : state) {
        auto all = q.pending();
        if (!all || all->size() != kRows)
            state.SkipWithError("pending failed");
        benchmark::DoNotOptimize(all);
    }
    state.counters["rows"] = kRows;
}
BENCHMARK(BM_Pending)->Unit(benchmark::kMillisecond);

// What the queue costs an upload pass per block: reading the first pending block and, once
// it is stored, deleting it durably. The filling is not timed.
void BM_NextPendingThenMarkSynced(benchmark::State& state) {
    TempDir dir;
    auto q = open_or_throw(dir.path() / "queue.sqlite3");
    std::mt19937 rng(3);
    int slot = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!q->enqueue(sized_block(slot++, rng)))
            state.SkipWithError("enqueue failed");
        state.ResumeTiming();
        auto next = q->next_pending(std::nullopt);
        if (!next || !next.value()) {
            state.SkipWithError("next_pending failed");
            break;
        }
        if (!q->mark_synced(next.value()->block.block.id))
            state.SkipWithError("mark_synced failed");
    }
}
BENCHMARK(BM_NextPendingThenMarkSynced)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
