// Upload passes of the sync engine into a local quorvel-devserver on loopback, beside a
// plain libcurl loop that sends the same bytes the same way (one kept-alive handle, two
// image POSTs and one row POST per block).
//
// Throughput, 500 queued blocks of a 115 KB screenshot and a 2.5 KB thumbnail each: rounds
// of one pass and one plain loop, interleaved in one run so that both meet the same machine
// load; the images of both are drawn before the clock starts. Reports the min and median
// time of each side and the pass's share of the plain loop's blocks per second:
//   sync_bench --benchmark_filter='BM_SyncPassVsPlainLoop'
//
// Peak resident memory of one pass: ru_maxrss is a per-process high-water mark, so each
// size runs alone in a fresh process; the queue is filled by a forked child beforehand, so
// the filling never counts:
//   sync_bench --benchmark_filter='BM_SyncPassPeak/50/'
//   sync_bench --benchmark_filter='BM_SyncPassPeak/500/'
//   sync_bench --benchmark_filter='BM_PlainCurlPeak/500/'
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_blocks.hpp"
#include "devserver_process.hpp"
#include "tracker_core/queue.hpp"
#include "tracker_core/supabase.hpp"
#include "tracker_core/sync.hpp"
#include "tracker_core/token_refresh.hpp"
#include "tracker_core/token_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tracker_core;
using bench_blocks::max_rss_kib;
using quorvel_devserver_test::DevserverProcess;

constexpr const char* kContract = quorvel_devserver_test::kDemoPlainContract;

// A plain in-memory token store.
class MemoryTokenStore final : public TokenStore {
  public:
    std::optional<TokenPair> load() override { return pair_; }
    void save(const TokenPair& pair) override { pair_ = pair; }
    void clear() override { pair_.reset(); }

  private:
    std::optional<TokenPair> pair_;
};

// Block `i` of a run, its images drawn from `rng`.
FinalizedBlock make_block(int i, std::mt19937& rng) {
    return bench_blocks::sized_block(i, rng, *Uuid::parse(kContract));
}

// The first of `count` ten-minute slots that nothing else in this process has used: the
// backend takes at most 600 seconds per slot and user, so every pass and every plain loop
// sends its blocks into slots of its own.
int fresh_slots(int count) {
    static int next = 0;
    const int first = next;
    next += count;
    return first;
}

struct Workspace {
    fs::path dir;
    Workspace() {
        std::string pattern = (fs::temp_directory_path() / "quorvel-sync-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir = pattern;
    }
    ~Workspace() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    fs::path queue_file() const { return dir / "queue.sqlite3"; }
};

// Fills the queue file with `count` blocks in a forked child, so that none of the filling
// reaches this process's memory high-water mark. Call before any thread is started.
bool fill_in_child(const fs::path& file, int count, int first_slot) {
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        auto queue = OfflineQueue::open(file);
        if (!queue)
            _exit(1);
        std::mt19937 rng(static_cast<unsigned>(count));
        for (int i = 0; i < count; ++i) {
            if (!(*queue)->enqueue(make_block(first_slot + i, rng)))
                _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TokenPair sign_in(const DevserverProcess& server, const SupabaseClient& client) {
    auto pair = client.verify_token_hash(server.magic_link());
    if (!pair)
        throw std::runtime_error(pair.error().message());
    return *pair;
}

// One devserver for the whole process, started on first use.
DevserverProcess& server() {
    static DevserverProcess instance;
    return instance;
}

// Runs one pass over a queue of `count` blocks and checks that all of them went out.
void run_pass(benchmark::State& state, const fs::path& file, int count) {
    auto queue = OfflineQueue::open(file);
    if (!queue) {
        state.SkipWithError(queue.error().message().c_str());
        return;
    }
    SupabaseClient client(server().base_url(), server().config().publishable_key);
    MemoryTokenStore store;
    store.save(sign_in(server(), client));
    RefreshLock lock;
    const SyncReport report = SyncEngine(**queue, client, store, lock).sync_once();
    if (report.error)
        state.SkipWithError(report.error->message().c_str());
    if (report.synced.size() != static_cast<std::size_t>(count)) {
        state.SkipWithError("not every block was synced");
    }
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// One POST on the kept-alive handle; false unless the answer is 2xx.
bool post(CURL* c, const std::string& url, curl_slist* headers, const void* body,
          std::size_t size) {
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 15000L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    if (curl_easy_perform(c) != CURLE_OK)
        return false;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status < 300;
}

curl_slist* headers_of(std::initializer_list<std::string> lines) {
    curl_slist* list = nullptr;
    for (const auto& l : lines)
        list = curl_slist_append(list, l.c_str());
    return list;
}

// The same requests without queue, client or engine, one block after another on one easy
// handle. `next(i)` gives block i; false when a request failed.
template <typename Next>
bool plain_curl_loop(int count, Next next) {
    SupabaseClient client(server().base_url(), server().config().publishable_key);
    const TokenPair pair = sign_in(server(), client);
    const std::string key = "apikey: " + server().config().publishable_key;
    const std::string auth = "Authorization: Bearer " + pair.access_token;
    std::unique_ptr<curl_slist, SlistDeleter> image_headers(
        headers_of({key, auth, "Content-Type: image/webp", "x-upsert: true", "Expect:"}));
    std::unique_ptr<curl_slist, SlistDeleter> row_headers(
        headers_of({key, auth, "Content-Type: application/json",
                    "Prefer: resolution=merge-duplicates,return=minimal", "Expect:"}));
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    const std::string base = server().base_url();
    const std::string objects = base + "/storage/v1/object/tracker-screenshots/";
    for (int i = 0; i < count; ++i) {
        const FinalizedBlock& f = next(i);
        const std::string row = to_json(f.block).dump();
        const bool sent =
            post(handle.get(), objects + *f.block.screenshot_path, image_headers.get(),
                 f.screenshot_bytes->data(), f.screenshot_bytes->size()) &&
            post(handle.get(), objects + *f.block.thumbnail_path, image_headers.get(),
                 f.thumbnail_bytes->data(), f.thumbnail_bytes->size()) &&
            post(handle.get(), base + "/rest/v1/time_blocks", row_headers.get(), row.data(),
                 row.size());
        if (!sent)
            return false;
    }
    return true;
}

// The blocks the filling child queues for `count`, drawn from the same seed: the same image
// bytes (under fresh ids, in other slots) for the plain loop.
std::vector<FinalizedBlock> drawn_blocks(int count, int first_slot) {
    std::mt19937 rng(static_cast<unsigned>(count));
    std::vector<FinalizedBlock> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        out.push_back(make_block(first_slot + i, rng));
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Rounds of one pass and one plain loop over the same bytes, alternating which goes first.
// Only the pass itself and the loop itself are timed.
void BM_SyncPassVsPlainLoop(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const int rounds = static_cast<int>(state.range(1));
    std::vector<double> pass_s, plain_s, share;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            Workspace ws;
            if (!fill_in_child(ws.queue_file(), count, fresh_slots(count))) {
                state.SkipWithError("filling failed");
                return;
            }
            const std::vector<FinalizedBlock> blocks = drawn_blocks(count, fresh_slots(count));
            double pass = 0, plain = 0;
            auto time_pass = [&] {
                const auto start = std::chrono::steady_clock::now();
                run_pass(state, ws.queue_file(), count);
                pass = seconds_since(start);
            };
            auto time_plain = [&] {
                const auto start = std::chrono::steady_clock::now();
                if (!plain_curl_loop(count, [&](int i) -> const FinalizedBlock& {
                        return blocks[static_cast<std::size_t>(i)];
                    })) {
                    state.SkipWithError("a plain request failed");
                }
                plain = seconds_since(start);
            };
            if (round % 2 == 0) {
                time_pass();
                time_plain();
            } else {
                time_plain();
                time_pass();
            }
            pass_s.push_back(pass);
            plain_s.push_back(plain);
            share.push_back(plain / pass);
            state.SetIterationTime(pass);
        }
    }
    state.counters["pass_ms_min"] = 1000 * *std::min_element(pass_s.begin(), pass_s.end());
    state.counters["pass_ms_median"] = 1000 * median(pass_s);
    state.counters["plain_ms_min"] = 1000 * *std::min_element(plain_s.begin(), plain_s.end());
    state.counters["plain_ms_median"] = 1000 * median(plain_s);
    state.counters["pass_blocks_per_s_median"] = count / median(pass_s);
    state.counters["plain_blocks_per_s_median"] = count / median(plain_s);
    // The pass's blocks per second as a share of the plain loop's, per round.
    state.counters["share_min"] = *std::min_element(share.begin(), share.end());
    state.counters["share_median"] = median(share);
}
BENCHMARK(BM_SyncPassVsPlainLoop)
    ->Args({500, 7})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One pass in a process of its own: the high-water mark before and after.
void BM_SyncPassPeak(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Workspace ws;
    if (!fill_in_child(ws.queue_file(), count, fresh_slots(count))) {
        state.SkipWithError("filling failed");
        return;
    }
    server();
    const double before = max_rss_kib();
    for (auto _ : state)
        run_pass(state, ws.queue_file(), count);
    state.counters["rss_before_kib"] = before;
    state.counters["peak_rss_kib"] = max_rss_kib();
}
BENCHMARK(BM_SyncPassPeak)->Arg(50)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PlainCurlPeak(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    server();
    const double before = max_rss_kib();
    for (auto _ : state) {
        // One block drawn at a time, as a pass holds one block at a time.
        std::mt19937 rng(static_cast<unsigned>(count));
        const int first_slot = fresh_slots(count);
        FinalizedBlock current;
        if (!plain_curl_loop(count, [&](int i) -> const FinalizedBlock& {
                current = make_block(first_slot + i, rng);
                return current;
            })) {
            state.SkipWithError("a plain request failed");
        }
    }
    state.counters["rss_before_kib"] = before;
    state.counters["peak_rss_kib"] = max_rss_kib();
}
BENCHMARK(BM_PlainCurlPeak)->Arg(50)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
