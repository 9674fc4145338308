#pragma once

#include <cstdint>
#include <functional>
#include <optional>

// Download progress as whole percentages, each value reported once when it changes.
namespace app_lib::updater {

// A whole percentage 0..100, or none when the total size is unknown.
using Percent = std::optional<unsigned>;

// min(100, received × 100 / total) without overflow; none when the total is unknown or 0.
Percent percent_of(std::uint64_t received, std::optional<std::uint64_t> total);

// Adds each chunk to the running byte count and reports the percentage whenever it differs
// from the last one reported (initially none): a download of unknown size reports nothing,
// a known size reports each whole percentage once, the first already for the first chunk.
class ProgressReporter {
  public:
    explicit ProgressReporter(std::function<void(Percent)> report) : report_(std::move(report)) {}

    void on_chunk(std::uint64_t length, std::optional<std::uint64_t> total);

    std::uint64_t received() const { return received_; }

  private:
    std::function<void(Percent)> report_;
    std::uint64_t received_ = 0;
    Percent last_;
};

}  // namespace app_lib::updater
