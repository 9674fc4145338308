// Upload passes from a real queue file into a real devserver on loopback.

#include "tracker_core/sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "devserver_process.hpp"
#include "fakes.hpp"
#include "tracker_core/instant.hpp"
#include "tracker_core/portal.hpp"
#include "tracker_core/queue.hpp"

namespace tracker_core {
namespace {

using namespace std::chrono_literals;
using quorvel_devserver_test::DevserverProcess;
using quorvel_devserver_test::kDemoPlainContract;
using testing::FakeTokenStore;

constexpr const char* kRowWrites = "POST /rest/v1/time_blocks";
constexpr const char* kUploads = "POST /storage/v1/object/tracker-screenshots/*";

const Instant kMonday = Instant{std::chrono::sys_days{std::chrono::year{2026} / 1 / 5}} + 9h;

// A block `slot` ten-minute slots after Monday 09:00, with its two images unless told not to.
FinalizedBlock make_block(int slot, bool with_images = true) {
    FinalizedBlock f;
    Block& b = f.block;
    b.id = Uuid::new_v4();
    b.contract_id = *Uuid::parse(kDemoPlainContract);
    b.block_start = kMonday + slot * kBlockLength;
    b.tracked_secs = 540 + static_cast<std::uint32_t>(slot);
    b.memo = "slot " + std::to_string(slot);
    if (with_images) {
        b.active_window_title = "Editor";
        b.screenshot_path = screenshot_object_path(b.contract_id, b.block_start, b.id);
        b.thumbnail_path = thumbnail_object_path(b.contract_id, b.block_start, b.id);
        b.captured_at = b.block_start + kBlockLength;
        f.screenshot_bytes = Bytes(2048 + static_cast<std::size_t>(slot), 0);
        for (std::size_t i = 0; i < f.screenshot_bytes->size(); ++i) {
            (*f.screenshot_bytes)[i] =
                static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(slot));
        }
        f.thumbnail_bytes = Bytes{0x52, 0x49, 0x46, 0x46, static_cast<std::uint8_t>(slot), 0x00};
    } else {
        b.screenshot_missing = true;
    }
    return f;
}

class SyncTest : public ::testing::Test {
  protected:
    SyncTest() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorvel-sync-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        auto opened = OfflineQueue::open(dir_ / "queue.sqlite3");
        if (!opened)
            throw std::runtime_error(opened.error().message());
        queue_ = std::move(*opened);
        pair_ = sign_in();
        store_.save(pair_);
    }
    ~SyncTest() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    TokenPair sign_in() {
        auto pair = client_.verify_token_hash(server_.magic_link());
        if (!pair)
            throw std::runtime_error(pair.error().message());
        return *pair;
    }
    SyncReport pass() { return SyncEngine(*queue_, client_, store_, refresh_lock_).sync_once(); }
    void enqueue(const std::vector<FinalizedBlock>& blocks) {
        for (const auto& b : blocks)
            ASSERT_TRUE(queue_->enqueue(b).ok());
    }
    std::uint64_t queued() { return *queue_->pending_count(); }
    std::int64_t requests(const char* endpoint) { return server_.request_count(endpoint); }
    std::int64_t all_requests() {
        std::int64_t n = 0;
        const auto stats = server_.admin_get("/__admin/stats");
        for (const auto& item : stats.at("requests").items()) {
            n += item.value().get<std::int64_t>();
        }
        return n;
    }
    std::int64_t refreshes() { return server_.admin_get("/__admin/stats").at("refreshes"); }
    // The stored rows of the given blocks (the demo seed brings rows of its own).
    std::vector<nlohmann::json> rows_of(const std::vector<const FinalizedBlock*>& blocks) {
        std::vector<nlohmann::json> out;
        for (const auto& row : server_.admin_get("/__admin/time_blocks")) {
            for (const auto* f : blocks) {
                if (row.at("id") == f->block.id.to_string())
                    out.push_back(row);
            }
        }
        return out;
    }

    DevserverProcess server_;
    SupabaseClient client_{server_.base_url(), server_.config().publishable_key,
                           std::chrono::milliseconds(5000)};
    std::filesystem::path dir_;
    std::unique_ptr<OfflineQueue> queue_;
    FakeTokenStore store_;
    RefreshLock refresh_lock_;
    TokenPair pair_;
};

std::vector<Uuid> ids(std::initializer_list<const FinalizedBlock*> blocks) {
    std::vector<Uuid> out;
    for (const auto* b : blocks)
        out.push_back(b->block.id);
    return out;
}

TEST_F(SyncTest, WithoutTokensNothingIsSentAndTheQueueIsUntouched) {
    store_.clear();
    const std::int64_t before = all_requests();
    for (const bool with_block : {false, true}) {
        SCOPED_TRACE(with_block ? "one block queued" : "empty queue");
        if (with_block)
            enqueue({make_block(0)});
        const SyncReport report = pass();
        EXPECT_TRUE(report.synced.empty());
        ASSERT_TRUE(report.error.has_value());
        EXPECT_EQ(report.error->kind, SyncEngineError::Kind::NoTokens);
        EXPECT_EQ(report.error->message(), "no tokens available \u2014 sign in first");
    }
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(all_requests(), before);
}

TEST_F(SyncTest, AnEmptyQueueMakesNoRequest) {
    const std::int64_t before = all_requests();
    const SyncReport report = pass();
    EXPECT_TRUE(report.synced.empty());
    EXPECT_FALSE(report.error.has_value());
    EXPECT_EQ(store_.load_count(), 1u);
    EXPECT_EQ(all_requests(), before);
}

TEST_F(SyncTest, ThePassUploadsInBlockOrderAndTheBackendHoldsWhatWasQueued) {
    const FinalizedBlock late = make_block(2);
    const FinalizedBlock early = make_block(0);
    const FinalizedBlock bare = make_block(1, /*with_images=*/false);
    enqueue({late, early, bare});

    const SyncReport report = pass();
    ASSERT_FALSE(report.error.has_value()) << report.error->message();
    EXPECT_EQ(report.synced, ids({&early, &bare, &late}));
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(requests(kRowWrites), 3);
    EXPECT_EQ(requests(kUploads), 4);  // the bare block sends only its row

    const auto rows = rows_of({&early, &bare, &late});
    ASSERT_EQ(rows.size(), 3u);
    for (const FinalizedBlock* f : {&early, &bare, &late}) {
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) {
            return r.at("id") == f->block.id.to_string();
        });
        ASSERT_NE(row, rows.end());
        const auto expected = to_json(f->block);
        for (const auto& [key, value] : expected.items()) {
            // The backend writes instants in its own form ("+00:00"): compare them as instants.
            const auto sent = value.is_string() ? parse_rfc3339_instant(value.get<std::string>())
                                                : Result<Instant, std::string>(err(std::string()));
            if (sent) {
                const auto held = parse_rfc3339_instant(row->at(key).get<std::string>());
                ASSERT_TRUE(held) << key << ": " << row->at(key);
                EXPECT_EQ(*held, *sent) << key;
                continue;
            }
            EXPECT_EQ(row->at(key).dump(), value.dump()) << key;
        }
        if (f->screenshot_bytes) {
            EXPECT_EQ(server_.object_bytes(*f->block.screenshot_path),
                      std::string(f->screenshot_bytes->begin(), f->screenshot_bytes->end()));
            EXPECT_EQ(server_.object_bytes(*f->block.thumbnail_path),
                      std::string(f->thumbnail_bytes->begin(), f->thumbnail_bytes->end()));
        }
    }
}

TEST_F(SyncTest, TheFirstFailureEndsThePassAndLeavesTheRestQueued) {
    const FinalizedBlock first = make_block(0), second = make_block(1), third = make_block(2);
    enqueue({first, second, third});
    // The first row write passes untouched, the second gets a 500.
    server_.add_fault({{"path_prefix", "/rest/v1/time_blocks"}, {"method", "POST"}});
    server_.add_fault({{"path_prefix", "/rest/v1/time_blocks"},
                       {"method", "POST"},
                       {"status", 500},
                       {"body", "boom"}});

    const SyncReport report = pass();
    EXPECT_EQ(report.synced, ids({&first}));
    ASSERT_TRUE(report.error.has_value());
    EXPECT_EQ(report.error->kind, SyncEngineError::Kind::Supabase);
    EXPECT_TRUE(report.error->supabase->is_status(500));
    EXPECT_EQ(report.error->message(), "supabase error: supabase returned 500: boom");
    EXPECT_EQ(requests(kRowWrites), 2);  // the third block was not tried
    EXPECT_EQ(queued(), 2u);
    auto next = queue_->next_pending(std::nullopt);
    ASSERT_TRUE(next.ok() && next->has_value());
    EXPECT_EQ((*next)->block, second);

    // The next pass picks up where this one stopped; the image uploads are repeated harmlessly.
    const SyncReport retry = pass();
    EXPECT_FALSE(retry.error.has_value());
    EXPECT_EQ(retry.synced, ids({&second, &third}));
    EXPECT_EQ(rows_of({&first, &second, &third}).size(), 3u);
}

// A row that cannot be read back (its start is not a time) ends the pass with a queue error
// once it is reached; the readable blocks before it are stored and removed first.
TEST_F(SyncTest, AnUnreadableRowEndsThePassAfterTheBlocksBeforeIt) {
    const FinalizedBlock first = make_block(0), second = make_block(1), broken = make_block(2);
    enqueue({first, second, broken});
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "queue.sqlite3").c_str(), &db), SQLITE_OK);
    const std::string sql = "UPDATE pending_blocks SET block_start = 'not a time' WHERE id = '" +
                            broken.block.id.to_string() + "'";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    const SyncReport report = pass();
    EXPECT_EQ(report.synced, ids({&first, &second}));
    ASSERT_TRUE(report.error.has_value());
    EXPECT_EQ(report.error->kind, SyncEngineError::Kind::Queue);
    EXPECT_EQ(rows_of({&first, &second, &broken}).size(), 2u);
    EXPECT_EQ(queued(), 1u);  // the unreadable row stays, for someone to look at
}

TEST_F(SyncTest, An401RenewsOnceAndLaterBlocksUseTheNewPair) {
    const FinalizedBlock a = make_block(0), b = make_block(1), c = make_block(2);
    enqueue({a, b, c});
    server_.expire_access_tokens();

    const SyncReport report = pass();
    ASSERT_FALSE(report.error.has_value()) << report.error->message();
    EXPECT_EQ(report.synced, ids({&a, &b, &c}));
    EXPECT_EQ(refreshes(), 1);
    EXPECT_EQ(store_.save_count(), 2u);  // the fixture's own save, then the renewal's
    ASSERT_TRUE(store_.stored().has_value());
    EXPECT_NE(store_.stored()->refresh_token, pair_.refresh_token);
    // The refused first image, then the whole first block again, then two per block; the
    // account comes from the token itself, with no request.
    EXPECT_EQ(requests("GET /auth/v1/user"), 0);
    EXPECT_EQ(requests(kUploads), 1 + 6);
    EXPECT_EQ(requests(kRowWrites), 3);
}

TEST_F(SyncTest, A401ThatRenewalCannotCureEndsThePass) {
    struct Case {
        const char* name;
        std::vector<nlohmann::json> faults;
        bool expire_tokens;
        std::uint16_t status;
        std::int64_t refreshes;
    };
    const std::vector<Case> cases = {
        {"a second 401 right after the renewal",
         {{{"path_prefix", "/storage/v1/object/"}, {"status", 401}, {"times", 2}}},
         false,
         401,
         1},
        {"the renewal refused",
         {{{"path_prefix", "/auth/v1/token"}, {"status", 400}, {"body", "spent"}}},
         true,
         400,
         0},
    };
    enqueue({make_block(0), make_block(1)});
    std::int64_t refreshes_before = refreshes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& f : c.faults)
            server_.add_fault(f);
        if (c.expire_tokens)
            server_.expire_access_tokens();
        const auto stored_before = store_.stored();

        const SyncReport report = pass();
        EXPECT_TRUE(report.synced.empty());
        ASSERT_TRUE(report.error.has_value());
        EXPECT_EQ(report.error->kind, SyncEngineError::Kind::Supabase);
        EXPECT_TRUE(report.error->supabase->is_status(c.status)) << report.error->message();
        EXPECT_EQ(refreshes() - refreshes_before, c.refreshes);
        if (c.refreshes == 0) {
            EXPECT_EQ(store_.stored(), stored_before);
        }
        EXPECT_EQ(queued(), 2u);
        refreshes_before = refreshes();
        server_.clear_faults();
    }
}

TEST_F(SyncTest, TwoTasksHitting401AtOnceRenewOnce) {
    enqueue({make_block(0), make_block(1)});
    server_.expire_access_tokens();
    // A slow renewal makes the second task wait on the refresh lock while the first renews.
    server_.add_fault({{"path_prefix", "/auth/v1/token"}, {"delay_ms", 300}});

    SyncReport report;
    Result<CheckIn, SessionCheckError> check = err(SessionCheckError{});
    std::thread sync_task([&] { report = pass(); });
    std::thread check_task([&] {
        check = check_device_session_with_refresh(server_.base_url(), pair_, client_, store_,
                                                  refresh_lock_);
    });
    sync_task.join();
    check_task.join();

    EXPECT_FALSE(report.error.has_value()) << report.error->message();
    EXPECT_EQ(report.synced.size(), 2u);
    EXPECT_TRUE(check.ok()) << check.error().message();
    EXPECT_EQ(refreshes(), 1);
    EXPECT_EQ(store_.save_count(), 2u);
}

}  // namespace
}  // namespace tracker_core

namespace tracker_core {
namespace {

// Two devices of one user record the same slot: the backend keeps the slot at 600 seconds, so
// the second device's block is refused for good. It stays queued, marked with the refusal, is
// not sent again, and does not hold up the blocks after it.
TEST_F(SyncTest, ABlockTheBackendRefusesForGoodStaysQueuedAndLaterBlocksPass) {
    FinalizedBlock first_device = make_block(0);
    first_device.block.tracked_secs = 400;
    enqueue({first_device});
    ASSERT_EQ(pass().synced, ids({&first_device}));

    auto other_queue = OfflineQueue::open(dir_ / "second-device.sqlite3");
    ASSERT_TRUE(other_queue) << other_queue.error().message();
    OfflineQueue& second = **other_queue;
    FakeTokenStore second_store;
    second_store.save(sign_in());
    FinalizedBlock overlapping = make_block(0);
    overlapping.block.tracked_secs = 300;
    const FinalizedBlock later = make_block(1);
    ASSERT_TRUE(second.enqueue(overlapping));
    ASSERT_TRUE(second.enqueue(later));
    const auto second_pass = [&] {
        return SyncEngine(second, client_, second_store, refresh_lock_).sync_once();
    };

    const std::int64_t uploads_before = requests(kUploads);
    const SyncReport report = second_pass();
    EXPECT_FALSE(report.error.has_value()) << report.error->message();
    EXPECT_EQ(report.synced, ids({&later}));
    const std::string refusal =
        R"(supabase returned 400: {"code":"23514","details":null,"hint":null,"message":"the slot starting 2026-01-05 09:00:00+00 already holds 400 of its 600 seconds"})";
    EXPECT_EQ(report.refused, (std::vector<RefusedBlock>{{overlapping.block.id, refusal}}));
    EXPECT_EQ(requests(kUploads) - uploads_before, 4);
    EXPECT_EQ(rows_of({&first_device, &overlapping, &later}).size(), 2u);

    // Kept with the refusal, counted, and never sent again by a later pass.
    EXPECT_EQ(*second.pending_count(), 1u);
    EXPECT_EQ(*second.refused(), report.refused);
    const std::int64_t before_next = all_requests();
    const SyncReport next = second_pass();
    EXPECT_FALSE(next.error.has_value());
    EXPECT_TRUE(next.synced.empty());
    EXPECT_TRUE(next.refused.empty());
    EXPECT_EQ(all_requests(), before_next);
    EXPECT_EQ(*second.pending_count(), 1u);
}

// A refused block is sent again once its marks are cleared: when the row it collided with has
// shrunk, the backend takes it; while the collision stays, it is marked again and the blocks
// after it still pass.
TEST_F(SyncTest, ARefusedBlockIsSentAgainAfterARetryAndTakenOnceItFits) {
    FinalizedBlock first_device = make_block(0);
    first_device.block.tracked_secs = 400;
    enqueue({first_device});
    ASSERT_EQ(pass().synced, ids({&first_device}));
    FinalizedBlock overlapping = make_block(0);
    overlapping.block.tracked_secs = 300;
    enqueue({overlapping});
    const SyncReport refused = pass();
    ASSERT_EQ(refused.refused.size(), 1u);
    EXPECT_EQ(*queue_->refused_count(), 1u);

    // Still colliding: the retry sends it, it is marked again, and a later block passes.
    const FinalizedBlock later = make_block(1);
    enqueue({later});
    EXPECT_EQ(*queue_->retry_refused(), 1u);
    EXPECT_EQ(*queue_->refused_count(), 0u);
    const SyncReport again = pass();
    EXPECT_FALSE(again.error.has_value()) << again.error->message();
    EXPECT_EQ(again.synced, ids({&later}));
    EXPECT_EQ(again.refused.size(), 1u);
    EXPECT_EQ(*queue_->refused_count(), 1u);
    EXPECT_TRUE(pass().refused.empty());  // no pass sends it until the next retry

    // The other device's row shrinks; the next retry gets the block in.
    first_device.block.tracked_secs = 100;
    ASSERT_TRUE(client_.upsert_row_with_conflict(kTimeBlocksTable, to_json(first_device.block),
                                                 std::nullopt, pair_.access_token));
    EXPECT_EQ(*queue_->retry_refused(), 1u);
    const SyncReport taken = pass();
    EXPECT_FALSE(taken.error.has_value());
    EXPECT_EQ(taken.synced, ids({&overlapping}));
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(*queue_->retry_refused(), 0u);
}

// Account A signs out with a block queued and B signs in: B's passes leave A's block alone (the
// bucket would refuse it under B, which ended every pass), and A's next sign-in sends it.
TEST_F(SyncTest, AnotherAccountsBlocksWaitUntouchedForTheirOwner) {
    const FinalizedBlock first = make_block(0);
    enqueue({first});
    ASSERT_EQ(pass().synced, ids({&first}));  // the pass learns that A is signed in
    const FinalizedBlock left_behind = make_block(1);
    enqueue({left_behind});

    // A signs out; B signs in, and the queue's account is not known until B's first pass.
    queue_->set_account(std::nullopt);
    auto b_pair = client_.verify_token_hash(server_.magic_link("second@quorvel.test"));
    ASSERT_TRUE(b_pair);
    store_.save(*b_pair);
    const std::int64_t uploads_before = requests(kUploads);
    const std::int64_t rows_before = requests(kRowWrites);
    for (int round = 0; round < 2; ++round) {
        const SyncReport as_b = pass();
        EXPECT_FALSE(as_b.error.has_value()) << as_b.error->message();
        EXPECT_TRUE(as_b.synced.empty());
        EXPECT_TRUE(as_b.refused.empty());
    }
    EXPECT_EQ(requests(kUploads), uploads_before);
    EXPECT_EQ(requests(kRowWrites), rows_before);
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(*queue_->other_accounts_count(), 1u);
    EXPECT_EQ(*queue_->refused_count(), 0u);

    // A signs in again: the block goes up under A.
    queue_->set_account(std::nullopt);
    store_.save(sign_in());
    EXPECT_EQ(pass().synced, ids({&left_behind}));
    EXPECT_EQ(rows_of({&left_behind}).size(), 1u);
    EXPECT_EQ(queued(), 0u);
}

// Failures that may pass later keep ending the pass with the block queued and unmarked: a 400
// that is not an integrity rule, the storage service's 400 form, a 403 and a 5xx.
TEST_F(SyncTest, OtherRefusalsStillEndThePassAndMarkNothing) {
    struct Case {
        const char* name;
        const char* path;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"a 400 without an integrity code", "/rest/v1/time_blocks", 400,
         R"({"code":"PGRST102","details":null,"hint":null,"message":"Empty or invalid json"})"},
        {"the storage form", "/storage/v1/object/", 400,
         R"({"statusCode":"409","error":"Duplicate","message":"The resource already exists"})"},
        {"row-level security", "/rest/v1/time_blocks", 403,
         R"({"code":"42501","details":null,"hint":null,"message":"new row violates row-level security policy for table \"time_blocks\""})"},
        {"an integrity body on a 502", "/rest/v1/time_blocks", 502,
         R"({"code":"23514","details":null,"hint":null,"message":"x"})"},
    };
    const FinalizedBlock first = make_block(0), second = make_block(1);
    enqueue({first, second});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.add_fault({{"path_prefix", c.path}, {"status", c.status}, {"body", c.body}});
        const SyncReport report = pass();
        EXPECT_TRUE(report.synced.empty());
        EXPECT_TRUE(report.refused.empty());
        ASSERT_TRUE(report.error.has_value());
        EXPECT_TRUE(report.error->supabase->is_status(static_cast<std::uint16_t>(c.status)));
        EXPECT_EQ(*queue_->refused(), std::vector<RefusedBlock>{});
        EXPECT_EQ(queued(), 2u);
        server_.clear_faults();
    }
    EXPECT_EQ(pass().synced, ids({&first, &second}));
}

}  // namespace
}  // namespace tracker_core
