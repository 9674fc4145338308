#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <stdexcept>

#include "state/guarded.hpp"
#include "state/latest_capture.hpp"
#include "state/state.hpp"
#include "temp_dir.hpp"
#include "tracker_core/side_files.hpp"

namespace app_lib {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

TEST(Guarded, AnExceptionWhileHeldPoisonsTheValue) {
    Guarded<int> value(1);
    {
        auto lock = value.lock();
        ASSERT_TRUE(lock);
        **lock = 2;
    }
    try {
        auto lock = value.lock();
        **lock = 3;
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    auto again = value.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
    EXPECT_TRUE(value.poisoned());
}

TEST(AppStateTest, OpensTheQueueAndTakesTheIdleThresholdFromTheSettings) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "nested" / "com.quorvel.app";
    fs::create_directories(dir);
    std::ofstream(dir / "settings.json")
        << R"({"idle_threshold_minutes":7,"launch_at_login":false,"excluded_apps":[],"settings_version":1})";

    auto state = make_state(StateInputs{{"http://127.0.0.1:1", "key"}, dir, nullptr, nullptr});
    ASSERT_TRUE(state) << state.error();
    auto lock = (*state)->lock();
    ASSERT_TRUE(lock);
    EXPECT_EQ((*lock)->idle_watcher->threshold, std::chrono::seconds(7 * 60));
    EXPECT_TRUE(fs::exists(dir / "queue.sqlite3"));
    EXPECT_EQ(*(*lock)->queue->pending_count(), 0u);
    EXPECT_FALSE((*lock)->ai_summary_enabled->load());
}

// A queue file that cannot be read does not leave the application with a queue that takes
// nothing: it is kept aside and a fresh queue takes the blocks.
TEST(AppStateTest, AnUnreadableQueueIsKeptAsideAndAFreshOneOpened) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "data";
    fs::create_directories(dir);
    std::ofstream(dir / "queue.sqlite3") << std::string(4096, 'x');

    auto state = make_state(StateInputs{{}, dir, nullptr, nullptr});
    ASSERT_TRUE(state) << state.error();
    auto lock = (*state)->lock();
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->queue_set_aside);
    const fs::path kept = *(*lock)->queue_set_aside;
    EXPECT_EQ(kept.parent_path(), dir);
    EXPECT_TRUE(kept.filename().string().starts_with("queue.sqlite3.unreadable-"));
    EXPECT_EQ(fs::file_size(kept), 4096u);
    tracker_core::FinalizedBlock block;
    block.block.id = tracker_core::Uuid::new_v4();
    block.block.contract_id = tracker_core::Uuid::new_v4();
    ASSERT_TRUE((*lock)->queue->enqueue(block));
    EXPECT_EQ(*(*lock)->queue->pending_count(), 1u);
}

tracker_core::FinalizedBlock sample_block() {
    tracker_core::FinalizedBlock block;
    block.block.id = tracker_core::Uuid::new_v4();
    block.block.contract_id = tracker_core::Uuid::new_v4();
    block.block.tracked_secs = 600;
    block.screenshot_bytes = tracker_core::Bytes(500, 3);
    return block;
}

// A block a crash left in a side file is in the queue once the state is built, and counted.
TEST(AppStateTest, BlocksLeftInSideFilesAreQueuedAtStart) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "data";
    fs::create_directories(dir);
    const tracker_core::SideFiles side(dir);
    const auto block = sample_block();
    ASSERT_TRUE(side.write(block));

    auto state = make_state(StateInputs{{}, dir, nullptr, nullptr});
    ASSERT_TRUE(state) << state.error();
    auto lock = (*state)->lock();
    ASSERT_TRUE(lock);
    auto queued = (*lock)->queue->pending();
    ASSERT_TRUE(queued);
    EXPECT_EQ(*queued, std::vector<tracker_core::FinalizedBlock>{block});
    EXPECT_TRUE(side.list().empty());
}

// While the queue is locked, a kept block also lies in its side file; once the queue takes it,
// the file goes.
TEST(AppStateTest, AKeptBlockHasASideFileUntilTheQueueTakesIt) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "data";
    fs::create_directories(dir);
    auto state = make_state(StateInputs{{}, dir, nullptr, nullptr});
    ASSERT_TRUE(state) << state.error();
    std::shared_ptr<UnsavedBlocks> unsaved;
    {
        auto lock = (*state)->lock();
        ASSERT_TRUE(lock);
        unsaved = (*lock)->unsaved_blocks;
    }
    const tracker_core::SideFiles side(dir);
    const auto block = sample_block();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "queue.sqlite3").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    unsaved->keep(block);
    EXPECT_EQ(side.list(), std::vector<fs::path>{side.path_of(block.block.id)});
    EXPECT_EQ(unsaved->write_now(), 1u);  // the queue is still locked
    EXPECT_EQ(side.list().size(), 1u);

    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(unsaved->write_now(), 0u);
    EXPECT_TRUE(side.list().empty());
}

TEST(AppStateTest, StartUpFailuresUseTheFixedTexts) {
    TempDir tmp;
    const fs::path file = tmp.path() / "a-file";
    std::ofstream(file) << "x";
    auto no_dir = make_state(StateInputs{{}, file / "com.quorvel.app", nullptr, nullptr});
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error(), "failed to create app data dir");

    const fs::path dir = tmp.path() / "data";
    fs::create_directories(dir / "queue.sqlite3");  // a folder where the database should be
    auto no_queue = make_state(StateInputs{{}, dir, nullptr, nullptr});
    ASSERT_FALSE(no_queue);
    EXPECT_EQ(no_queue.error(), "failed to open offline queue");
}

TEST(LatestCaptureView, KeysTimeFormAndMediaType) {
    LatestCapture capture;
    capture.thumbnail = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
    capture.block_id = *tracker_core::Uuid::parse("0b8f4c1e-8a55-4d0b-9c3e-2f6a7d9e1c00");
    capture.captured_at = *tracker_core::parse_rfc3339_instant("2026-03-14T10:29:58.123Z");
    EXPECT_EQ(to_view(capture).dump(),
              R"({"block_id":"0b8f4c1e-8a55-4d0b-9c3e-2f6a7d9e1c00",)"
              R"("captured_at":"2026-03-14T10:29:58.123+00:00",)"
              R"("thumbnail_data_uri":"data:image/webp;base64,UklGRgAAAABXRUJQ",)"
              R"("ai_summary":null})");

    capture.thumbnail = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B'};  // 11 bytes
    capture.ai_summary = "Editing a spreadsheet";
    const auto view = to_view(capture);
    EXPECT_EQ(view["thumbnail_data_uri"], "data:image/jpeg;base64,UklGRgAAAABXRUI=");
    EXPECT_EQ(view["ai_summary"], "Editing a spreadsheet");
}

}  // namespace
}  // namespace app_lib
