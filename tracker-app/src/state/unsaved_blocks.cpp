#include "state/unsaved_blocks.hpp"

#include <algorithm>
#include <filesystem>

#include "tracker_core/logging.hpp"

namespace app_lib {
namespace {

std::shared_ptr<spdlog::logger> log() {
    return tracker_core::logger("app_lib::tick_loop");
}

}  // namespace

UnsavedBlocks::UnsavedBlocks(std::shared_ptr<tracker_core::OfflineQueue> queue, Timing timing,
                             std::shared_ptr<const tracker_core::SideFiles> side_files)
    : queue_(std::move(queue)),
      timing_(timing),
      side_files_(std::move(side_files)),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

UnsavedBlocks::~UnsavedBlocks() {
    thread_.request_stop();
    if (thread_.joinable())
        thread_.join();
    report_lost();
}

void UnsavedBlocks::keep(tracker_core::FinalizedBlock block) {
    std::optional<std::string> owner = queue_->account();
    if (side_files_) {
        if (auto written = side_files_->write(block, owner); !written) {
            log()->error("block {} could not be written to a side file either: {}",
                         block.block.id.to_string(), written.error().message());
        }
    }
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(Kept{std::move(block), std::move(owner)});
    }
    changed_.notify_all();
}

std::size_t UnsavedBlocks::write_locked() {
    std::erase_if(blocks_, [&](const Kept& kept) {
        const tracker_core::FinalizedBlock& b = kept.block;
        if (!queue_->enqueue_as(b, kept.owner))
            return false;
        log()->info("block {} written to the offline queue after an earlier failure",
                    b.block.id.to_string());
        if (side_files_)
            side_files_->remove(b.block.id);
        return true;
    });
    return blocks_.size();
}

std::size_t UnsavedBlocks::write_now() {
    std::lock_guard lock(mutex_);
    return write_locked();
}

std::size_t UnsavedBlocks::write_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const std::size_t left = write_now();
        if (left == 0 || std::chrono::steady_clock::now() + timing_.exit_pause > deadline)
            return left;
        std::this_thread::sleep_for(timing_.exit_pause);
    }
}

bool UnsavedBlocks::discard(const tracker_core::Uuid& id) {
    std::lock_guard lock(mutex_);
    if (side_files_)
        side_files_->remove(id);
    return std::erase_if(blocks_, [&](const Kept& kept) { return kept.block.block.id == id; }) > 0;
}

std::size_t UnsavedBlocks::size() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

void UnsavedBlocks::report_lost() {
    std::lock_guard lock(mutex_);
    for (const auto& [b, owner] : blocks_) {
        std::error_code ec;
        if (side_files_ && std::filesystem::exists(side_files_->path_of(b.block.id), ec)) {
            log()->warn(
                "block {} could not be written to the offline queue; it is kept in {} "
                "and written to the queue at the next start",
                b.block.id.to_string(), side_files_->path_of(b.block.id).string());
            continue;
        }
        log()->error("block {} could not be written to the offline queue and is lost",
                     b.block.id.to_string());
    }
    blocks_.clear();
}

// Sleeps while nothing is kept; otherwise retries after a pause that doubles (capped) while
// the queue keeps refusing, and starts again from the first pause once all are written.
void UnsavedBlocks::run(std::stop_token stop) {
    std::chrono::milliseconds delay = timing_.first_delay;
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (blocks_.empty()) {
            delay = timing_.first_delay;
            changed_.wait(lock, stop, [&] { return !blocks_.empty(); });
            continue;
        }
        // Woken early only by a stop request; new blocks wait for the pause like the others.
        if (changed_.wait_for(lock, stop, delay, [] { return false; }))
            continue;
        if (stop.stop_requested())
            break;
        if (write_locked() > 0)
            delay = std::min(delay * 2, timing_.max_delay);
    }
}

}  // namespace app_lib
