/*
 * Runs the latest-capture commands against the harness's server, from a settled block to its
 * deletion. settle_block queues a block locally and makes it the current capture; upload then
 * moves the queue to the server. Tests that need server objects must call the two in that order.
 * Deletion drops the local queue row first, then removes the screenshot, the thumbnail and finally
 * marks the database row, and the card is cleared only once the remote steps succeed.
 */
#include "tracking/latest_capture_commands.hpp"

#include <gtest/gtest.h>

#include "local/page_json.hpp"
#include "tracking_harness.hpp"

namespace app_lib {
namespace {

using harness::Harness;
using quorvel_devserver_test::kDemoPlainContract;

// The failed step's own error text goes between these two parts, so the tests pin the whole
// message.
const char* const kRemoteFailurePrefix =
    "The local screenshot was removed, but removing it from the server failed (";
const char* const kRemoteFailureSuffix =
    "). The 10-minute interval it proves may still be billed — you can remove it from the "
    "portal to be sure.";

// A closed block with both images, settled the way the tick loop settles it.
tracker_core::FinalizedBlock settle_block(Harness& h) {
    const auto contract = *tracker_core::Uuid::parse(kDemoPlainContract);
    const auto start = harness::at("2026-03-14T10:10:00Z");
    tracker_core::FinalizedBlock b;
    b.block.id = tracker_core::Uuid::new_v4();
    b.block.contract_id = contract;
    b.block.block_start = start;
    b.block.tracked_secs = 600;
    b.block.screenshot_path = tracker_core::screenshot_object_path(contract, start, b.block.id);
    b.block.thumbnail_path = tracker_core::thumbnail_object_path(contract, start, b.block.id);
    b.block.captured_at = harness::at("2026-03-14T10:19:58.123Z");
    // The twelve bytes of a WebP file's opening, with a zero size field. Twelve bytes encode to
    // sixteen base64 characters without padding, which is the UklGRgAAAABXRUJQ expected in the
    // card's data URI.
    b.screenshot_bytes = tracker_core::Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
    b.thumbnail_bytes = b.screenshot_bytes;
    // The result of lock() lives only until the end of this statement, so settling runs without
    // holding it. The copy's queue and latest capture are reached through pointers, which is how
    // the changes show up in h.state.
    auto shared = tick_loop::copy_shared(**h.state->lock());
    EXPECT_TRUE(tick_loop::settle_block_durably(h.app, *shared.queue, *shared.unsaved_blocks,
                                                *shared.latest_capture, b, false));
    return b;
}

// Sends what settle_block queued: pending() falls from 1 to 0 and the images appear on the server.
void upload(Harness& h) {
    auto shared = tick_loop::copy_shared(**h.state->lock());
    const tracker_core::SupabaseClient client(shared.supabase.url, shared.supabase.publishable_key);
    tick_loop::settle_blocks_remotely(h.app, {}, {}, shared, client, {});
}

TEST(LatestCaptureCommandsTest, TheCardShowsTheLastSettledCapture) {
    Harness h;
    // Having no capture yet is a success holding JSON null, not an error.
    auto none = get_latest_capture(h.state);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->is_null());

    const auto b = settle_block(h);
    auto view = get_latest_capture(h.state);
    ASSERT_TRUE(view);
    // Exactly as the card receives it, keys in this order.
    EXPECT_EQ(page_json(*view),
              R"({"block_id":")" + b.block.id.to_string() +
                  R"(","captured_at":"2026-03-14T10:19:58.123+00:00",)"
                  R"("thumbnail_data_uri":"data:image/webp;base64,UklGRgAAAABXRUJQ",)"
                  R"("ai_summary":null})");
    EXPECT_EQ(h.app.events_named("capture-taken").size(), 1u);
}

TEST(LatestCaptureCommandsTest, DeletingAQueuedBlockDiscardsItAndClearsTheCard) {
    app_test::CapturedLog log("app_lib::commands");
    Harness h;
    const auto b = settle_block(h);
    ASSERT_EQ(h.pending(), 1u);

    ASSERT_TRUE(delete_latest_capture(h.state));
    EXPECT_TRUE(log.contains("delete_latest_capture: local queue row for block " +
                             b.block.id.to_string() +
                             " discarded=true; proceeding to remote cleanup unconditionally"));
    EXPECT_EQ(h.pending(), 0u);
    EXPECT_TRUE(get_latest_capture(h.state)->is_null());
    // The block was never uploaded, yet both image deletions and the row update are still sent.
    // The update finds no row to change and creates none, so server_row stays null.
    EXPECT_EQ(h.server.request_count("DELETE /storage/v1/object/tracker-screenshots/*"), 2);
    EXPECT_EQ(h.server.request_count("PATCH /rest/v1/time_blocks"), 1);
    EXPECT_TRUE(h.server_row(b.block.id).is_null());

    auto again = delete_latest_capture(h.state);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "no capture to delete");
}

TEST(LatestCaptureCommandsTest, DeletingAnUploadedBlockRemovesItsObjectsAndMarksItsRow) {
    app_test::CapturedLog log("app_lib::commands");
    Harness h;
    const auto b = settle_block(h);
    upload(h);
    ASSERT_EQ(h.pending(), 0u);
    // Confirms the object and the unmarked row exist beforehand; otherwise the checks after the
    // deletion could pass without it having done anything.
    ASSERT_TRUE(h.server.object_bytes(*b.block.screenshot_path));
    ASSERT_TRUE(h.server_row(b.block.id).at("deleted_at").is_null());

    ASSERT_TRUE(delete_latest_capture(h.state));
    EXPECT_TRUE(log.contains("block " + b.block.id.to_string() + " discarded=false;"));
    EXPECT_FALSE(h.server.object_bytes(*b.block.screenshot_path));
    EXPECT_FALSE(h.server.object_bytes(*b.block.thumbnail_path));
    // The row is kept and stamped with deleted_at, unlike the two image objects, which are gone.
    EXPECT_TRUE(h.server_row(b.block.id).at("deleted_at").is_string());
    EXPECT_TRUE(get_latest_capture(h.state)->is_null());
}

TEST(LatestCaptureCommandsTest, SignedOutTheLocalCopyGoesAndTheCardStaysForAnotherTry) {
    Harness h;
    // Taken before the store is cleared, because the second attempt needs the same pair to sign in
    // again.
    const auto pair = h.store->stored();
    const auto b = settle_block(h);
    upload(h);
    h.store->clear();

    auto failed = delete_latest_capture(h.state);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              std::string(kRemoteFailurePrefix) + "not signed in" + kRemoteFailureSuffix);
    // The card has to survive the failure: it is what lets the next call find the block, whose
    // queue row is already gone.
    EXPECT_FALSE(get_latest_capture(h.state)->is_null());
    EXPECT_TRUE(h.server.object_bytes(*b.block.screenshot_path));

    // A later attempt, signed in again, finishes the job.
    h.store->save(*pair);
    ASSERT_TRUE(delete_latest_capture(h.state));
    EXPECT_FALSE(h.server.object_bytes(*b.block.screenshot_path));
    EXPECT_TRUE(h.server_row(b.block.id).at("deleted_at").is_string());
}

TEST(LatestCaptureCommandsTest, AFailingServerStopsTheRemoteStepsAtTheFirstFailure) {
    Harness h;
    const auto b = settle_block(h);
    upload(h);
    // Only the first DELETE, the screenshot's, is made to fail. If the command carried on after
    // it, the thumbnail's DELETE would succeed and the checks below would notice.
    h.server.add_fault({{"path_prefix", "/storage/v1/object/tracker-screenshots"},
                        {"method", "DELETE"},
                        {"status", 500},
                        {"body", "boom"},
                        {"times", 1}});

    auto failed = delete_latest_capture(h.state);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::string(kRemoteFailurePrefix) + "supabase returned 500: boom" +
                                  kRemoteFailureSuffix);
    // The thumbnail and the row were not touched.
    EXPECT_TRUE(h.server.object_bytes(*b.block.thumbnail_path));
    EXPECT_TRUE(h.server_row(b.block.id).at("deleted_at").is_null());
    EXPECT_EQ(h.server.request_count("PATCH /rest/v1/time_blocks"), 0);
}

}  // namespace
}  // namespace app_lib
