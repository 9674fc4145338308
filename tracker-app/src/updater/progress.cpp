#include "updater/progress.hpp"

#include <limits>

namespace app_lib::updater {

Percent percent_of(std::uint64_t received, std::optional<std::uint64_t> total) {
    if (!total || *total == 0)
        return std::nullopt;
    if (received >= *total)
        return 100u;
    // received < total here, so the quotient is below 100; 128-bit arithmetic keeps the
    // product exact for any 64-bit count.
    __extension__ using Wide = unsigned __int128;
    const auto percent = static_cast<Wide>(received) * 100u / *total;
    return static_cast<unsigned>(percent);
}

void ProgressReporter::on_chunk(std::uint64_t length, std::optional<std::uint64_t> total) {
    received_ = length > std::numeric_limits<std::uint64_t>::max() - received_
                    ? std::numeric_limits<std::uint64_t>::max()
                    : received_ + length;
    const Percent value = percent_of(received_, total);
    if (value == last_)
        return;
    last_ = value;
    if (report_)
        report_(value);
}

}  // namespace app_lib::updater
