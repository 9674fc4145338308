#pragma once

// A desktop-free application around one devserver: a state on a temporary data folder, a
// signed-in token store, a fake clock, input and capture, and a recording application
// handle. Loops run with 20 ms ticks.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "devserver_process.hpp"
#include "tracking/commands.hpp"
// The shared fake counts with a signed literal; its one warning is not ours to fix here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
#include "fake_app_handle.hpp"
#pragma GCC diagnostic pop
#include "captured_log.hpp"
#include "fakes.hpp"
#include "state/state.hpp"
#include "temp_dir.hpp"
#include "tracker_core/logging.hpp"
#include "tracking/tick_loop.hpp"

namespace app_lib::harness {

namespace fs = std::filesystem;
namespace core_fakes = tracker_core::testing;
using quorvel_devserver_test::DevserverProcess;

inline tracker_core::Instant at(const char* text) {
    return tracker_core::parse_rfc3339_instant(text).value();
}

using test_support::TempDir;

// Polls until the condition holds; false after the time-out.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

inline tracker_core::TokenPair token_pair(const quorvel_devserver_test::SignIn& s) {
    return {s.access_token, s.refresh_token,
            tracker_core::SystemClock().now() + std::chrono::seconds(s.expires_in)};
}

class Harness {
  public:
    // Just before the end of the 10:10 slot.
    static constexpr const char* kStart = "2026-03-14T10:19:50Z";

    Harness()
        : store(std::make_shared<core_fakes::FakeTokenStore>(token_pair(server.sign_in()))),
          clock(std::make_shared<core_fakes::FakeClock>(at(kStart))),
          input(std::make_shared<core_fakes::FakeLastInput>(at(kStart))),
          capture(std::make_shared<core_fakes::FakeCapture>()),
          app(capture) {
        auto made = make_state(StateInputs{{server.base_url(), server.config().publishable_key},
                                           dir.path() / "com.quorvel.app",
                                           store,
                                           input});
        if (!made)
            throw std::runtime_error(made.error());
        state = *made;
    }

    ~Harness() {
        (void)shutdown_tracking_from_state(state, StopReason::AppExit);
        app.wait_for_tasks();
    }

    tick_loop::Options options() {
        tick_loop::Options o;
        o.clock = clock;
        o.tick_interval = std::chrono::milliseconds(20);
        o.weekly_interval = std::chrono::hours(1);
        o.load_settings = [minutes = idle_minutes] {
            settings::Settings s;
            s.idle_threshold_minutes = minutes;
            return s;
        };
        if (spawn_summary)
            o.spawn_summary = spawn_summary;
        return o;
    }

    static nlohmann::json start_args(const std::string& contract_id,
                                     const std::string& memo = "Writing tests",
                                     bool ai_summary = false) {
        return {{"contractId", contract_id},
                {"weeklyLimitHours", nullptr},
                {"memo", memo},
                {"aiSummaryEnabled", ai_summary}};
    }

    TrackingCommandResult start(const std::string& contract_id,
                                const std::string& memo = "Writing tests") {
        return start_tracking(state, app, start_args(contract_id, memo), options());
    }

    // Moves the fake time (and the user's last input with it).
    void set_time(const char* text) {
        input->set(at(text));
        clock->set(at(text));
    }

    std::uint64_t pending() {
        auto s = state->lock();
        return (*s)->queue->pending_count().value();
    }

    // The run in the tracking slot, or null.
    std::shared_ptr<TrackingRun> tracking_run() {
        auto s = state->lock();
        return (*s)->tracking->current();
    }

    std::shared_ptr<UnsavedBlocks> unsaved() {
        auto s = state->lock();
        return (*s)->unsaved_blocks;
    }

    // Replaces the blocks the queue refused with an empty set retried on the given timing.
    void set_unsaved_timing(UnsavedBlocks::Timing timing) {
        auto s = state->lock();
        (*s)->unsaved_blocks = std::make_shared<UnsavedBlocks>((*s)->queue, timing);
    }

    // One upload pass over the queue, as the sync loop makes it.
    void upload_pass() {
        auto shared = tick_loop::copy_shared(**state->lock());
        const tracker_core::SupabaseClient client(shared.supabase.url,
                                                  shared.supabase.publishable_key);
        tick_loop::settle_blocks_remotely(app, {}, {}, shared, client, {});
    }

    // The devserver's stored row of a block, or null.
    nlohmann::json server_row(const tracker_core::Uuid& id) const {
        for (const auto& row : server.admin_get("/__admin/time_blocks")) {
            if (row.value("id", "") == id.to_string())
                return row;
        }
        return nullptr;
    }

    fs::path queue_file() const { return dir.path() / "com.quorvel.app" / "queue.sqlite3"; }

    // Runs SQL on the queue file through a connection of its own.
    void queue_sql(const std::string& sql) const {
        sqlite3* db = nullptr;
        const auto file = queue_file();
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        char* error = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        const std::string text = error ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << text;
    }

    DevserverProcess server;
    TempDir dir;
    std::shared_ptr<core_fakes::FakeTokenStore> store;
    std::shared_ptr<core_fakes::FakeClock> clock;
    std::shared_ptr<core_fakes::FakeLastInput> input;
    std::shared_ptr<core_fakes::FakeCapture> capture;
    std::uint32_t idle_minutes = 20;
    tick_loop::SpawnSummary spawn_summary;
    testing::FakeAppHandle app;
    SharedState state;
};

}  // namespace app_lib::harness
