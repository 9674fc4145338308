// The real application with its offline queue held locked by a second process, as another
// program on the machine might hold it: a block closed meanwhile is neither lost nor, once its
// capture is deleted, uploaded.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "desktop_app.hpp"
#include "queue_lock.hpp"

namespace e2e {
namespace {

using quorvel_devserver_test::kDemoPlainContract;

bool has_line(const fs::path& log, const std::string& text) {
    return read_text(log).find(text) != std::string::npos;
}

class QueueLockedApp : public DesktopApp {
  protected:
    std::unique_ptr<app_test::QueueLock> lock_queue() {
        return std::make_unique<app_test::QueueLock>(QUORVEL_QUEUE_LOCKER, queue_file());
    }

    // Every block stored for the contract with the memo, by id.
    json stored_block(const std::string& memo, const std::string& id) {
        for (const auto& block : stored_blocks(kDemoPlainContract, memo)) {
            if (block.value("id", "") == id)
                return block;
        }
        return nullptr;
    }
};

TEST_F(QueueLockedApp, ABlockClosedByAStopWhileTheQueueIsLockedIsWrittenAndUploadedLater) {
    AppLaunch& app = launch();
    auto page = popover();
    ASSERT_NO_FATAL_FAILURE(sign_in(*page));
    const std::string memo = "Locked at stop";
    ASSERT_NO_FATAL_FAILURE(start_tracking(*page, kDemoPlainContract, memo));
    std::this_thread::sleep_for(6s);  // at least one tick

    auto lock = lock_queue();
    page->click("start-stop-btn");
    ASSERT_TRUE(page->wait_visible("tracking-banner", false));
    ASSERT_TRUE(eventually([&] { return has_line(app.log, "failed to write block"); }))
        << tail(app.log);
    std::this_thread::sleep_for(6s);  // the lock outlasts the stop
    lock->release();

    // Written once the lock has gone, and sent by the next upload pass (here the one at the
    // stop of a second quorvel, which sends the whole queue).
    ASSERT_TRUE(eventually([&] { return queued_blocks(queue_file()).size() == 1; }, 40s, 200ms))
        << tail(app.log);
    EXPECT_TRUE(has_line(app.log, "written to the offline queue after an earlier failure"));
    EXPECT_FALSE(has_line(app.log, "is lost"));
    const std::string id = queued_blocks(queue_file()).front().value("id", "");
    ASSERT_NO_FATAL_FAILURE(start_tracking(*page, kDemoPlainContract, "Second quorvel"));
    page->click("start-stop-btn");
    ASSERT_TRUE(page->wait_visible("tracking-banner", false));
    ASSERT_TRUE(eventually([&] { return !stored_block(memo, id).is_null(); }, 30s, 200ms))
        << server().admin_get("/__admin/time_blocks").dump();
    const json block = stored_block(memo, id);
    EXPECT_TRUE(block["deleted_at"].is_null());
    EXPECT_TRUE(server().object_bytes(block.value("screenshot_path", "")).has_value());
    EXPECT_TRUE(eventually([&] { return queued_blocks(queue_file()).empty(); }, 10s));
}

TEST_F(QueueLockedApp, ACaptureDeletedAfterALockedSlotEndIsNeverUploaded) {
    // The application's wall clock (only its own) is moved on so that a slot ends soon.
    const long offset = clock_offset_for_slot_end_in(60s);
    const auto slot_end = std::chrono::steady_clock::now() + 60s;
    move_app_clock(offset);
    AppLaunch& app = launch();
    move_app_clock(0);
    auto page = popover();
    ASSERT_NO_FATAL_FAILURE(sign_in(*page));
    const std::string memo = "Deleted while locked";
    ASSERT_NO_FATAL_FAILURE(start_tracking(*page, kDemoPlainContract, memo));
    ASSERT_LT(std::chrono::steady_clock::now(), slot_end - 10s) << "too slow to reach the slot";
    EXPECT_EQ(page->invoke("get_latest_capture"), (json{{"ok", true}, {"value", nullptr}}));

    // The queue is locked from shortly before the slot's end for about seven seconds.
    std::this_thread::sleep_until(slot_end - 3s);
    auto lock = lock_queue();
    json capture;
    ASSERT_TRUE(eventually(
        [&] {
            capture = page->invoke("get_latest_capture");
            return capture.value("ok", false) && capture["value"].is_object();
        },
        20s, 200ms))
        << tail(app.log);
    const std::string id = capture["value"].value("block_id", "");
    ASSERT_TRUE(has_line(app.log, "failed to write block " + id)) << tail(app.log);
    std::this_thread::sleep_until(slot_end + 4s);
    lock->release();

    // Deleted from the card as soon as the lock has gone.
    EXPECT_EQ(page->invoke("delete_latest_capture"), (json{{"ok", true}, {"value", nullptr}}))
        << tail(app.log);
    EXPECT_EQ(page->invoke("get_latest_capture"), (json{{"ok", true}, {"value", nullptr}}));

    // Stopping sends everything queued; the stop's own block arriving shows that pass ran.
    std::this_thread::sleep_for(6s);  // a tick or two after the deletion
    page->click("start-stop-btn");
    ASSERT_TRUE(page->wait_visible("tracking-banner", false));
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& block : stored_blocks(kDemoPlainContract, memo)) {
                if (block.value("id", "") != id)
                    return true;
            }
            return false;
        },
        30s, 200ms))
        << server().admin_get("/__admin/time_blocks").dump();
    const json deleted = stored_block(memo, id);
    EXPECT_TRUE(deleted.is_null() || deleted["deleted_at"].is_string()) << deleted.dump();
    for (const auto& object : server().admin_get("/__admin/objects")) {
        EXPECT_EQ(object.value("path", "").find(id), std::string::npos) << object.dump();
    }
    for (const auto& row : queued_blocks(queue_file()))
        EXPECT_NE(row.value("id", ""), id);
}

}  // namespace
}  // namespace e2e
