#include "tracker_core/side_files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "locking_process.hpp"
#include "temp_dir.hpp"

namespace tracker_core {
namespace {

namespace fs = std::filesystem;
using test_support::LockingProcess;
using test_support::TempDir;

const Uuid kContract = Uuid::parse("5f0c1b2a-3d4e-4f60-8a7b-9c0d1e2f3a4b").value();

FinalizedBlock block_at(std::string_view start) {
    FinalizedBlock f;
    f.block.id = Uuid::new_v4();
    f.block.contract_id = kContract;
    f.block.block_start = parse_rfc3339_instant(start).value();
    f.block.tracked_secs = 600;
    f.block.memo = "Fixing the parser";
    f.block.active_window_title = "editor";
    f.block.screenshot_path = "c/2026-03-14/x.webp";
    f.block.thumbnail_path = "c/2026-03-14/x-thumb.webp";
    f.block.captured_at = f.block.block_start + std::chrono::seconds(600);
    f.screenshot_bytes = Bytes(3000, 7);
    f.thumbnail_bytes = Bytes(200, 9);
    return f;
}

std::vector<FinalizedBlock> queued(const fs::path& path) {
    auto q = OfflineQueue::open(path);
    if (!q)
        throw std::runtime_error(q.error().message());
    auto blocks = (*q)->pending();
    if (!blocks)
        throw std::runtime_error(blocks.error().message());
    return *blocks;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class SideFilesTest : public ::testing::Test {
  protected:
    fs::path queue_path() const { return dir_.path() / "queue.sqlite3"; }
    TempDir dir_;
    SideFiles side_{dir_.path()};
};

// The application is killed while another process holds the queue locked: the block the queue
// could not take is in its side file, and the next start puts it into the queue.
TEST_F(SideFilesTest, ABlockWrittenWhileTheQueueWasLockedSurvivesAKill) {
    {
        auto q = OfflineQueue::open(queue_path());
        ASSERT_TRUE(q);
    }
    const FinalizedBlock block = block_at("2026-03-14T10:00:00Z");
    int to_child[2];
    int to_parent[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(to_parent), 0);
    const pid_t app = ::fork();
    ASSERT_GE(app, 0);
    if (app == 0) {
        // The application: its queue is open when the other process takes the lock.
        auto q = OfflineQueue::open(queue_path());
        char step = q ? 'o' : 'x';
        (void)!::write(to_parent[1], &step, 1);
        (void)!::read(to_child[0], &step, 1);
        char answer = 'q';  // the queue took it: the lock did not hold
        if (!(*q)->enqueue(block))
            answer = side_.write(block) ? 'w' : 'e';
        (void)!::write(to_parent[1], &answer, 1);
        for (;;)
            ::pause();
    }
    // However the test ends, the child does not outlive it.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0 && ::kill(pid, SIGKILL) == 0)
                ::waitpid(pid, nullptr, 0);
        }
    } reaper{app};
    char step = 0;
    ASSERT_EQ(::read(to_parent[0], &step, 1), 1);
    ASSERT_EQ(step, 'o');
    std::optional<LockingProcess> other;
    // Another process holds the queue's write lock.
    other.emplace(queue_path(), std::vector<std::string>{"BEGIN IMMEDIATE"});
    const char go = 'g';
    ASSERT_EQ(::write(to_child[1], &go, 1), 1);
    char answer = 0;
    ASSERT_EQ(::read(to_parent[0], &answer, 1), 1);
    ::kill(app, SIGKILL);
    int status = 0;
    ::waitpid(app, &status, 0);
    reaper.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(answer, 'w');
    other.reset();

    EXPECT_EQ(queued(queue_path()), std::vector<FinalizedBlock>{});
    auto q = OfflineQueue::open(queue_path());
    ASSERT_TRUE(q);
    EXPECT_EQ(side_.merge_into(**q), 1u);
    auto blocks = (*q)->pending();
    ASSERT_TRUE(blocks);
    EXPECT_EQ(*blocks, std::vector<FinalizedBlock>{block});
    EXPECT_EQ(side_.list(), std::vector<fs::path>{});
}

TEST_F(SideFilesTest, AWrittenFileIsOwnerOnlyWholeAndAlone) {
    const FinalizedBlock block = block_at("2026-03-14T10:00:00Z");
    ASSERT_TRUE(side_.write(block));
    const std::string name = "unsaved-" + block.block.id.to_string() + ".sqlite3";
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{name});
    struct stat st {};
    ASSERT_EQ(::stat((dir_.path() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(queued(dir_.path() / name), std::vector<FinalizedBlock>{block});

    side_.remove(block.block.id);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{});
}

// What a start finds beside the queue, and what merging leaves.
TEST_F(SideFilesTest, MergeWritesWholeFilesKeepsUnreadableOnesAndDropsPartialOnes) {
    const FinalizedBlock fresh = block_at("2026-03-14T10:10:00Z");
    const FinalizedBlock already = block_at("2026-03-14T10:00:00Z");
    const FinalizedBlock cut_short = block_at("2026-03-14T10:20:00Z");
    ASSERT_TRUE(side_.write(fresh));
    ASSERT_TRUE(side_.write(already));
    ASSERT_TRUE(side_.write(cut_short));
    // A write a crash cut short never got its final name.
    fs::rename(side_.path_of(cut_short.block.id),
               side_.path_of(cut_short.block.id).string() + ".partial");
    const Uuid damaged = Uuid::new_v4();
    std::ofstream(side_.path_of(damaged)) << std::string(4096, 'x');

    auto q = OfflineQueue::open(queue_path());
    ASSERT_TRUE(q);
    ASSERT_TRUE((*q)->enqueue(already));  // written just before the crash
    EXPECT_EQ(side_.merge_into(**q), 2u);
    auto blocks = (*q)->pending();
    ASSERT_TRUE(blocks);
    EXPECT_EQ(*blocks, (std::vector<FinalizedBlock>{already, fresh}));
    EXPECT_EQ(names_in(dir_.path()),
              (std::vector<std::string>{"queue.sqlite3", "queue.sqlite3-shm", "queue.sqlite3-wal",
                                        side_.path_of(damaged).filename().string()}));
    EXPECT_EQ(side_.merge_into(**q), 0u);
}

// A merged block stays tied to the account that recorded it, or to none when none was known.
TEST_F(SideFilesTest, MergedBlocksKeepTheirAccount) {
    const FinalizedBlock owned = block_at("2026-03-14T10:00:00Z");
    const FinalizedBlock unowned = block_at("2026-03-14T10:10:00Z");
    ASSERT_TRUE(side_.write(owned, "user-a"));
    ASSERT_TRUE(side_.write(unowned));
    auto q = OfflineQueue::open(queue_path());
    ASSERT_TRUE(q);
    (*q)->set_account("user-b");  // whoever is signed in at the start does not take them
    EXPECT_EQ(side_.merge_into(**q), 2u);
    EXPECT_EQ(*(*q)->owner_of(owned.block.id), std::optional<std::string>("user-a"));
    EXPECT_EQ(*(*q)->owner_of(unowned.block.id), std::nullopt);
}

TEST_F(SideFilesTest, AWriteThatCannotHappenIsAnError) {
    const SideFiles nowhere(dir_.path() / "absent");
    auto written = nowhere.write(block_at("2026-03-14T10:00:00Z"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "sqlite error: unable to open database file");
}

}  // namespace
}  // namespace tracker_core
