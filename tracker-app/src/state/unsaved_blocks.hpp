#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tracker_core/model.hpp"
#include "tracker_core/queue.hpp"
#include "tracker_core/side_files.hpp"
#include "tracker_core/uuid.hpp"

namespace app_lib {

// How long the exit path keeps trying to write unsaved blocks before it gives them up; the
// shell ends the process 5 seconds after a quit was asked for.
inline constexpr std::chrono::milliseconds kExitWriteBudget{4000};

// Closed blocks whose write to the offline queue failed (a full disk, a database another
// process holds locked). They are kept in memory and written again with back-off on a thread
// of this object's own, so they outlive the quorvel that closed them; the exit path writes
// until its budget runs out and only then reports what is left as lost. With side files, each
// kept block is also written at once to its own file beside the queue, so that a crash loses
// none of them: the next start merges those files into the queue.
//
// A write attempt holds the object's mutex, so `discard` never overlaps one: once it returns,
// the block is either dropped from here or already in the queue, never half-way between.
class UnsavedBlocks {
  public:
    struct Timing {
        std::chrono::milliseconds first_delay{500};
        std::chrono::milliseconds max_delay{30000};
        std::chrono::milliseconds exit_pause{100};  // between attempts within a deadline
    };

    explicit UnsavedBlocks(std::shared_ptr<tracker_core::OfflineQueue> queue, Timing timing,
                           std::shared_ptr<const tracker_core::SideFiles> side_files = nullptr);
    explicit UnsavedBlocks(std::shared_ptr<tracker_core::OfflineQueue> queue)
        : UnsavedBlocks(std::move(queue), Timing{}) {}
    // Stops the retry thread; blocks still kept are reported lost.
    ~UnsavedBlocks();
    UnsavedBlocks(const UnsavedBlocks&) = delete;
    UnsavedBlocks& operator=(const UnsavedBlocks&) = delete;

    // Keeps a block whose write failed; the retry thread writes it later.
    void keep(tracker_core::FinalizedBlock block);

    // One write attempt for every kept block; how many are still unsaved.
    std::size_t write_now();

    // Attempts with short pauses until every block is written or the deadline passes; how
    // many are still unsaved.
    std::size_t write_until(std::chrono::steady_clock::time_point deadline);

    // Drops a kept block (its capture was deleted); whether it was kept here.
    bool discard(const tracker_core::Uuid& id);

    std::size_t size() const;

    // Logs every block still kept as lost and forgets it.
    void report_lost();

  private:
    std::size_t write_locked();
    void run(std::stop_token stop);

    std::shared_ptr<tracker_core::OfflineQueue> queue_;
    Timing timing_;
    std::shared_ptr<const tracker_core::SideFiles> side_files_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    // Each block with the account that recorded it (the queue's account when it was kept).
    struct Kept {
        tracker_core::FinalizedBlock block;
        std::optional<std::string> owner;
    };
    std::vector<Kept> blocks_;
    std::jthread thread_;  // last: started once the members above exist, stopped first
};

}  // namespace app_lib
