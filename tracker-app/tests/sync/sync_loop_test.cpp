// The sync loop against a real devserver on loopback: check-ins, evictions, back-off and
// the draining of blocks queued while the backend was unreachable.

#include "sync/sync_loop.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "captured_log.hpp"
#include "devserver_process.hpp"
// The shared fake counts with an int; keep its sign warning out of this build.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
#include "fake_app_handle.hpp"
#pragma GCC diagnostic pop
#include "fakes.hpp"
#include "state/state.hpp"
#include "tracker_core/supabase.hpp"
#include "tracking_harness.hpp"

namespace app_lib::sync_loop {
namespace {

using namespace std::chrono_literals;
using quorvel_devserver_test::DevserverProcess;
using tracker_core::FinalizedBlock;
using tracker_core::TokenPair;
using tracker_core::testing::FakeTokenStore;

const tracker_core::Instant kMonday =
    tracker_core::Instant{std::chrono::sys_days{std::chrono::year{2026} / 1 / 5}} + 9h;

FinalizedBlock make_block(int slot) {
    FinalizedBlock f;
    auto& b = f.block;
    b.id = tracker_core::Uuid::new_v4();
    b.contract_id = *tracker_core::Uuid::parse(quorvel_devserver_test::kDemoPlainContract);
    b.block_start = kMonday + slot * tracker_core::kBlockLength;
    b.tracked_secs = 600;
    b.memo = "slot " + std::to_string(slot);
    b.screenshot_path = tracker_core::screenshot_object_path(b.contract_id, b.block_start, b.id);
    b.thumbnail_path = tracker_core::thumbnail_object_path(b.contract_id, b.block_start, b.id);
    b.captured_at = b.block_start + tracker_core::kBlockLength;
    f.screenshot_bytes = tracker_core::Bytes{0x52, 0x49, 0x46, 0x46, 1};
    f.thumbnail_bytes = tracker_core::Bytes{0x52, 0x49, 0x46, 0x46, 2};
    return f;
}

// A store that the user signs out of (the item is deleted) just as its `at`-th load begins.
class SignedOutDuringLoad final : public tracker_core::TokenStore {
  public:
    explicit SignedOutDuringLoad(int at) : at_(at) {}
    std::optional<TokenPair> load() override {
        if (++loads_ == at_)
            inner.clear();
        return inner.load();
    }
    void save(const TokenPair& pair) override { inner.save(pair); }
    void clear() override { inner.clear(); }
    FakeTokenStore inner;

  private:
    std::atomic<int> loads_{0};
    int at_;
};

class SyncLoopTest : public ::testing::Test {
  protected:
    SyncLoopTest() { setenv("PORTAL_URL", server_.base_url().c_str(), 1); }
    ~SyncLoopTest() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    void make(std::shared_ptr<tracker_core::TokenStore> store) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorvel-sync-loop-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        auto made = make_state(StateInputs{
            {server_.base_url(), server_.config().publishable_key}, dir_, store, nullptr});
        if (!made)
            throw std::runtime_error(made.error());
        state_ = *made;
    }
    void SetUp() override { make(store_); }

    TokenPair sign_in() {
        const tracker_core::SupabaseClient client(server_.base_url(),
                                                  server_.config().publishable_key);
        auto pair = client.verify_token_hash(server_.magic_link());
        if (!pair)
            throw std::runtime_error(pair.error().message());
        return *pair;
    }
    std::shared_ptr<tracker_core::OfflineQueue> queue() { return (*state_->lock())->queue; }
    std::uint64_t queued() { return *queue()->pending_count(); }
    // n blocks of full slots from `first` on: each slot holds 600 seconds at most.
    void enqueue(int n, int first = 0) {
        for (int i = first; i < first + n; ++i)
            ASSERT_TRUE(queue()->enqueue(make_block(i)).ok());
    }
    std::size_t stored_rows_from_the_app() {
        std::size_t n = 0;
        for (const auto& row : server_.admin_get("/__admin/time_blocks"))
            n += row.at("block_start").get<std::string>().starts_with("2026-01-05") ? 1u : 0u;
        return n;
    }

    DevserverProcess server_;
    std::shared_ptr<FakeTokenStore> store_ = std::make_shared<FakeTokenStore>();
    std::filesystem::path dir_;
    SharedState state_;
    testing::FakeAppHandle app_;
};

// A running quorvel as the tracking slot holds it: its run ends once it is stopped, and it
// notes the reason and whether the user was still signed in at that moment.
struct FakeQuorvel {
    std::promise<std::pair<StopReason, bool>> seen;
};

void start_fake_quorvel(TrackingSlot& slot, FakeQuorvel& quorvel, FakeTokenStore& store) {
    const bool started = slot.start([&](std::function<void()> on_release) {
        return std::make_shared<TrackingRun>(
            std::make_shared<tracker_core::SystemClock>(),
            [&quorvel, &store](TrackingRun::Control& control) {
                std::mutex mutex;
                std::condition_variable_any never;
                std::unique_lock hold(mutex);
                never.wait(hold, control.token(), [] { return false; });
                quorvel.seen.set_value({control.reason(), store.stored().has_value()});
            },
            std::move(on_release));
    });
    ASSERT_TRUE(started);
}

TEST_F(SyncLoopTest, BlocksQueuedWhileTheServerRefusesAreSentLater) {
    struct Case {
        const char* name;
        nlohmann::json fault;
    };
    const std::vector<Case> cases = {
        {"connections dropped", {{"path_prefix", "/"}, {"drop", true}, {"times", 4}}},
        {"server errors", {{"path_prefix", "/"}, {"status", 503}, {"times", 4}}},
    };
    int first_slot = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_->save(sign_in());
        enqueue(3, first_slot);
        first_slot += 3;
        server_.add_fault(c.fault);
        const std::size_t drained_before = app_.events_named("queue-drained").size();
        {
            auto loop = spawn(state_, app_, Timing{0ms, 20ms, 200ms});
            ASSERT_TRUE(app_.wait_for_event("queue-drained", drained_before + 1));
        }
        EXPECT_EQ(app_.events_named("queue-drained").back().payload, 3);
        EXPECT_EQ(queued(), 0u);
        server_.clear_faults();
    }
    EXPECT_EQ(stored_rows_from_the_app(), 6u);
}

// The signed-in user's store, whose first reads throw (a keyring library failing that way).
class FlakyTokenStore final : public tracker_core::TokenStore {
  public:
    FlakyTokenStore(std::shared_ptr<FakeTokenStore> real, int throws)
        : real_(std::move(real)), throws_(throws) {}
    std::optional<tracker_core::TokenPair> load() override {
        if (throws_.fetch_sub(1) > 0)
            throw std::runtime_error("keyring went away");
        return real_->load();
    }
    void save(const tracker_core::TokenPair& pair) override { real_->save(pair); }
    void clear() override { real_->clear(); }

  private:
    std::shared_ptr<FakeTokenStore> real_;
    std::atomic<int> throws_;
};

TEST_F(SyncLoopTest, APassThatThrowsIsLoggedAndTheNextPassSendsTheQueue) {
    app_test::CapturedLog log("app_lib::sync_loop");
    store_->save(sign_in());
    enqueue(2);
    (*state_->lock())->token_store = std::make_shared<FlakyTokenStore>(store_, 2);
    auto loop = spawn(state_, app_, Timing{0ms, 20ms, 200ms});
    ASSERT_TRUE(app_.wait_for_event("queue-drained"));
    EXPECT_EQ(app_.events_named("queue-drained").back().payload, 2);
    EXPECT_EQ(queued(), 0u);
    EXPECT_TRUE(log.contains("sync loop: pass failed: keyring went away"));
}

TEST_F(SyncLoopTest, PausesDoubleUpToTheCapAndReturnToTheBaseAfterProgress) {
    store_->save(sign_in());
    enqueue(1);
    server_.add_fault(
        {{"path_prefix", "/storage/v1/object/tracker-screenshots"}, {"status", 500}, {"times", 6}});
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> pauses;
    std::promise<void> finished;
    Timing timing;  // the production periods; the pause only records them
    timing.pause = [&](std::stop_token, std::chrono::milliseconds d) {
        std::lock_guard lock(mutex);
        pauses.push_back(d);
        if (pauses.size() < 10)
            return true;
        finished.set_value();
        return false;
    };
    auto loop = spawn(state_, app_, timing);
    ASSERT_EQ(finished.get_future().wait_for(60s), std::future_status::ready);
    loop->stop();
    using std::chrono::seconds;
    const std::vector<std::chrono::milliseconds> expected = {
        seconds(20),  seconds(120), seconds(240), seconds(480), seconds(900),
        seconds(900), seconds(900), seconds(60),  seconds(60),  seconds(60)};
    EXPECT_EQ(pauses, expected);
    EXPECT_EQ(queued(), 0u);
}

TEST_F(SyncLoopTest, StoppingEndsALoopThatIsWaiting) {
    store_->save(sign_in());
    auto loop = spawn(state_, app_,
                      Timing{std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1)});
    loop->stop();  // would sit out the hour if the wait were not interruptible
    EXPECT_EQ(server_.request_count("POST /api/tracker/session"), 0);
}

// A block the backend refused earlier is sent again by the loop's first pass (the start of the
// application); one refused again is passed over until the next retry, a few hours on.
TEST_F(SyncLoopTest, TheFirstPassSendsRefusedBlocksAgain) {
    store_->save(sign_in());
    const auto earlier = make_block(0);
    ASSERT_TRUE(queue()->enqueue(earlier));
    ASSERT_TRUE(queue()->mark_refused(earlier.block.id, "refused before the restart"));
    SyncLoop loop(state_, app_);
    ASSERT_EQ(loop.drain_once(), PassOutcome::AllSent);
    EXPECT_EQ(queued(), 0u);

    const auto later = make_block(1);
    ASSERT_TRUE(queue()->enqueue(later));
    ASSERT_TRUE(queue()->mark_refused(later.block.id, "refused in this run"));
    ASSERT_EQ(loop.drain_once(), PassOutcome::AllSent);
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(*queue()->refused_count(), 1u);
}

TEST_F(SyncLoopTest, ASecondSignInEndsTheQuorvelThenSignsOut) {
    store_->save(sign_in());
    enqueue(1);
    SyncLoop loop(state_, app_);
    ASSERT_EQ(loop.drain_once(), PassOutcome::AllSent);

    auto tracking = (*state_->lock())->tracking;
    FakeQuorvel quorvel;
    start_fake_quorvel(*tracking, quorvel, *store_);
    enqueue(1);
    server_.sign_in();  // the same user on another machine

    EXPECT_EQ(loop.drain_once(), PassOutcome::SessionEnded);
    auto seen = quorvel.seen.get_future();
    ASSERT_EQ(seen.wait_for(0s), std::future_status::ready);
    const auto [reason, signed_in_when_stopped] = seen.get();
    EXPECT_EQ(reason, StopReason::Stopped);
    EXPECT_TRUE(signed_in_when_stopped);
    EXPECT_FALSE(tracking->occupied());
    EXPECT_FALSE(store_->stored().has_value());
    EXPECT_EQ(app_.tracking_calls(), std::vector<bool>{false});
    ASSERT_EQ(app_.events_named("session-superseded").size(), 1u);
    EXPECT_EQ(app_.events_named("session-superseded")[0].payload,
              nlohmann::json({{"reason", "evicted"}}));
    EXPECT_EQ(queued(), 1u);  // queued blocks wait for the next sign-in

    EXPECT_EQ(loop.drain_once(), PassOutcome::SignedOut);
}

TEST_F(SyncLoopTest, TenFailedChecksInARowSignOutButNineDoNot) {
    for (const int failures : {9, 10}) {
        SCOPED_TRACE(failures);
        store_->save(sign_in());
        SyncLoop loop(state_, app_);
        ASSERT_EQ(loop.drain_once(), PassOutcome::QueueEmpty);  // last answer: "current"
        server_.add_fault(
            {{"path_prefix", "/api/tracker/session"}, {"status", 500}, {"times", failures}});
        for (int i = 1; i < failures; ++i) {
            EXPECT_EQ(loop.drain_once(), PassOutcome::QueueEmpty);
            EXPECT_EQ(loop.failed_checks(), static_cast<std::uint32_t>(i));
        }
        const PassOutcome last = loop.drain_once();
        if (failures == 10) {
            EXPECT_EQ(last, PassOutcome::SessionEnded);
            EXPECT_EQ(loop.failed_checks(), 0u);
            EXPECT_FALSE(store_->stored().has_value());
            ASSERT_EQ(app_.events_named("session-superseded").size(), 1u);
            EXPECT_EQ(app_.events_named("session-superseded")[0].payload,
                      nlohmann::json({{"reason", "expired"}}));
        } else {
            EXPECT_EQ(last, PassOutcome::QueueEmpty);
            EXPECT_EQ(loop.failed_checks(), 9u);
            EXPECT_EQ(loop.drain_once(), PassOutcome::QueueEmpty);  // the check got through
            EXPECT_EQ(loop.failed_checks(), 0u);
            EXPECT_TRUE(store_->stored().has_value());
            EXPECT_TRUE(app_.events_named("session-superseded").empty());
        }
        server_.clear_faults();
    }
}

// Online/Offline follows whether the backend answered the last pass: an answer of any kind
// reaches it, a dropped connection does not, and the next answered pass reaches it again.
TEST_F(SyncLoopTest, EachPassRecordsWhetherTheBackendAnswered) {
    struct Case {
        const char* name;
        nlohmann::json fault;  // null: none
        bool queued_block;
        bool reached;
    };
    const std::vector<Case> cases = {
        {"check-in answered", nullptr, false, true},
        {"check-in connection dropped",
         {{"path_prefix", "/api/tracker/session"}, {"drop", true}, {"times", 10}},
         false,
         false},
        {"check-in answered again", nullptr, false, true},
        {"check-in answered with a server error",
         {{"path_prefix", "/api/tracker/session"}, {"status", 500}, {"times", 1}},
         false,
         true},
        {"upload connection dropped after an answered check-in",
         {{"path_prefix", "/rest/"}, {"drop", true}, {"times", 10}},
         true,
         false},
    };
    store_->save(sign_in());
    const auto contact = (*state_->lock())->backend_contact;
    EXPECT_EQ(contact->reached(), std::nullopt);
    SyncLoop loop(state_, app_);
    int slot = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.queued_block)
            enqueue(1, slot++);
        if (!c.fault.is_null())
            server_.add_fault(c.fault);
        (void)loop.drain_once();
        EXPECT_EQ(contact->reached(), c.reached);
        server_.clear_faults();
    }
}

// A stored pair whose refresh token the service no longer honours (rotated by a renewal
// whose answer never reached the store) signs the user out at the first refused renewal,
// whether the check-in or an upload asked for it; any other failed renewal does not.
TEST_F(SyncLoopTest, ARefusedRenewalSignsOutAtOnceAndKeepsTheQueue) {
    struct Case {
        const char* name;
        bool expire_access;
        nlohmann::json fault;
        bool signed_out;
    };
    const std::vector<Case> cases = {
        {"check-in renews", true, nullptr, true},
        {"upload renews",
         false,
         {{"path_prefix", "/storage/v1/object/tracker-screenshots"}, {"status", 401}, {"times", 1}},
         true},
        {"renewal fails otherwise",
         true,
         {{"path_prefix", "/auth/v1/token"}, {"status", 500}, {"times", 2}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TokenPair dead = sign_in();
        dead.refresh_token = "rotated-away-" + tracker_core::Uuid::new_v4().to_string();
        store_->save(dead);
        enqueue(2);
        const std::uint64_t queued_before = queued();
        if (c.expire_access)
            server_.expire_access_tokens();
        if (!c.fault.is_null())
            server_.add_fault(c.fault);
        const std::size_t notices = app_.events_named("session-superseded").size();

        SyncLoop loop(state_, app_);
        const PassOutcome outcome = loop.drain_once();
        if (c.signed_out) {
            EXPECT_EQ(outcome, PassOutcome::SessionEnded);
            EXPECT_FALSE(store_->stored().has_value());
            ASSERT_EQ(app_.events_named("session-superseded").size(), notices + 1);
            EXPECT_EQ(app_.events_named("session-superseded").back().payload,
                      nlohmann::json({{"reason", "expired"}}));
            EXPECT_EQ(loop.failed_checks(), 0u);
        } else {
            EXPECT_NE(outcome, PassOutcome::SessionEnded);
            EXPECT_TRUE(store_->stored().has_value());
            EXPECT_EQ(app_.events_named("session-superseded").size(), notices);
        }
        EXPECT_EQ(queued(), queued_before) << "the queue waits for the next sign-in";
        server_.clear_faults();
    }
}

// Passes everything on to the harness's recording handle and notes, at the moment the sign-out
// is announced, whether the quorvel had ended by then and what the user could still see.
class AnnouncementWitness final : public AppHandle {
  public:
    struct Seen {
        bool task_ended = false;
        bool still_tracking = true;
        std::size_t toasts = 0;
        std::uint64_t pending = 0;
    };

    AnnouncementWitness(harness::Harness& h, std::shared_ptr<TrackingRun> run)
        : h_(h), run_(std::move(run)) {}

    void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
        if (event == "session-superseded") {
            Seen s;
            s.task_ended = run_->finished();
            s.still_tracking = h_.tracking_run() != nullptr;
            s.toasts = h_.app.toasts().size();
            s.pending = h_.pending();
            seen = s;
        }
        h_.app.emit(event, payload);
    }
    void set_tracking(bool tracking) override { h_.app.set_tracking(tracking); }
    void maybe_show_toast(const FinalizedBlock& block) override { h_.app.maybe_show_toast(block); }
    void show_postponed(const std::string& label) override { h_.app.show_postponed(label); }
    std::shared_ptr<tracker_core::ScreenshotCapture> screenshot_capture() override {
        return h_.app.screenshot_capture();
    }
    void spawn(std::function<void()> task) override { h_.app.spawn(std::move(task)); }

    std::optional<Seen> seen;

  private:
    harness::Harness& h_;
    std::shared_ptr<TrackingRun> run_;
};

// A real quorvel, started as the popover starts one: the eviction stops it like the user would,
// so its open slot is closed, queued and sent while the pair is still stored, and only then is
// the pair deleted and the sign-out announced.
TEST(SyncLoopEviction, ASecondSignInClosesTheRunningQuorvelsOpenSlotBeforeTheSignOut) {
    harness::Harness h;
    ASSERT_EQ(setenv("PORTAL_URL", h.server.base_url().c_str(), 1), 0);
    ASSERT_TRUE(h.start(quorvel_devserver_test::kDemoPlainContract));
    ASSERT_TRUE(h.app.wait_for_event("sync-status"));
    const auto run = h.tracking_run();
    ASSERT_TRUE(run);
    // Should a check fail with the run still going, it ends before the harness goes.
    struct AwaitRun {
        std::shared_ptr<TrackingRun> run;
        ~AwaitRun() { (void)run->wait_for(10s); }
    } await_run{run};
    AnnouncementWitness witness(h, run);
    SyncLoop loop(h.state, witness);
    ASSERT_EQ(loop.drain_once(), PassOutcome::QueueEmpty);  // still the current session
    EXPECT_FALSE(run->finished());

    h.set_time("2026-03-14T10:19:58Z");  // eight seconds into the open 10:10 slot
    h.server.sign_in();                  // the same user on another machine
    EXPECT_EQ(loop.drain_once(), PassOutcome::SessionEnded);

    // The quorvel has ended and its open slot was closed as a stopped one (with its toast).
    EXPECT_TRUE(run->finished());
    EXPECT_FALSE(h.tracking_run());
    const auto toasts = h.app.toasts();
    ASSERT_EQ(toasts.size(), 1u);
    const tracker_core::Block& block = toasts[0].block;
    EXPECT_EQ(block.block_start, harness::at("2026-03-14T10:10:00Z"));
    EXPECT_EQ(block.tracked_secs, 8u);
    EXPECT_EQ(block.memo, "Writing tests");

    // The tick loop's closing upload ran while the pair was still stored (the devserver keeps
    // honouring a superseded session's tokens), so the block left the queue for the server.
    const nlohmann::json row = h.server_row(block.id);
    ASSERT_FALSE(row.is_null());
    EXPECT_EQ(row.at("tracked_secs"), 8);
    EXPECT_EQ(row.at("contract_id"), quorvel_devserver_test::kDemoPlainContract);
    EXPECT_EQ(h.pending(), 0u);

    EXPECT_FALSE(h.store->stored().has_value());
    EXPECT_EQ(h.app.tracking_calls(), (std::vector<bool>{true, false}));
    const auto announced = h.app.events_named("session-superseded");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].payload, nlohmann::json({{"reason", "evicted"}}));
    ASSERT_TRUE(witness.seen);
    EXPECT_TRUE(witness.seen->task_ended);
    EXPECT_FALSE(witness.seen->still_tracking);
    EXPECT_EQ(witness.seen->toasts, 1u);
    EXPECT_EQ(witness.seen->pending, 0u);

    EXPECT_EQ(loop.drain_once(), PassOutcome::SignedOut);
}

TEST(SyncLoopRenewal, ARenewalOverlappingASignOutDoesNotSignTheUserInAgain) {
    DevserverProcess server;
    setenv("PORTAL_URL", server.base_url().c_str(), 1);
    auto store = std::make_shared<SignedOutDuringLoad>(2);  // the renewal's own load
    const tracker_core::SupabaseClient client(server.base_url(), server.config().publishable_key);
    store->inner.save(*client.verify_token_hash(server.magic_link()));
    server.expire_access_tokens();  // the check answers 401 and the pair is renewed

    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvel-sync-loop-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    auto state = make_state(
        StateInputs{{server.base_url(), server.config().publishable_key}, pattern, store, nullptr});
    ASSERT_TRUE(state);
    ASSERT_TRUE((*(*state)->lock())->queue->enqueue(make_block(0)).ok());
    testing::FakeAppHandle app;
    SyncLoop loop(*state, app);

    EXPECT_EQ(loop.drain_once(), PassOutcome::SignedOut);
    EXPECT_EQ(server.admin_get("/__admin/stats").at("refreshes"), 1);
    EXPECT_FALSE(store->inner.stored().has_value());
    EXPECT_EQ(*(*(*state)->lock())->queue->pending_count(), 1u);
    EXPECT_TRUE(app.events_named("queue-drained").empty());
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace app_lib::sync_loop
