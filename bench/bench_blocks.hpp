#pragma once

// Blocks as the application queues them, for the queue and sync benchmarks: a 115 KB
// screenshot and a 2.5 KB thumbnail of random bytes each.

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>

#include "tracker_core/model.hpp"
#include "tracker_core/uuid.hpp"

namespace bench_blocks {

inline constexpr std::size_t kScreenshotBytes = 115'000;
inline constexpr std::size_t kThumbnailBytes = 2'500;

inline tracker_core::Bytes noise(std::size_t n, std::mt19937& rng) {
    tracker_core::Bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

// The block `slot` ten-minute slots after 2 February 2026, for `contract`, with both images
// and their object paths.
inline tracker_core::FinalizedBlock sized_block(int slot, std::mt19937& rng,
                                                const tracker_core::Uuid& contract) {
    using namespace tracker_core;
    FinalizedBlock f;
    Block& b = f.block;
    b.id = Uuid::new_v4();
    b.contract_id = contract;
    b.block_start =
        Instant{std::chrono::sys_days{std::chrono::year{2026} / 2 / 2}} + kBlockLength * slot;
    b.tracked_secs = 600;
    b.memo = "benchmark";
    b.active_window_title = "Editor";
    b.screenshot_path = screenshot_object_path(b.contract_id, b.block_start, b.id);
    b.thumbnail_path = thumbnail_object_path(b.contract_id, b.block_start, b.id);
    b.captured_at = b.block_start + kBlockLength;
    f.screenshot_bytes = noise(kScreenshotBytes, rng);
    f.thumbnail_bytes = noise(kThumbnailBytes, rng);
    return f;
}

// This process's peak resident memory so far, in KiB.
inline double max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss);
}

}  // namespace bench_blocks
