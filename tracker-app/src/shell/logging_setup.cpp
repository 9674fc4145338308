#include "shell/logging_setup.hpp"

#include <spdlog/spdlog.h>

#include <chrono>

#include "local/log_file.hpp"
#include "tracker_core/logging.hpp"

namespace app_lib::shell {
namespace {

// Adds `sink` to every logger made so far (the default one among them); loggers made later
// copy the default logger's sinks.
void add_to_every_logger(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    spdlog::apply_all(
        [&](const std::shared_ptr<spdlog::logger>& logger) { logger->sinks().push_back(sink); });
}

}  // namespace

void init_logging() {
    spdlog::set_level(spdlog::level::info);
    spdlog::flush_on(spdlog::level::warn);
    auto log = tracker_core::logger("app_lib::shell");
    const auto dir = log_file::default_dir();
    if (!dir) {
        log->warn("no log file: no home folder to keep it in");
        return;
    }
    auto sink = log_file::open(*dir);
    if (!sink) {
        log->warn("no log file: {}", sink.error());
        return;
    }
    add_to_every_logger(*sink);
    // The file is written a second after each line at the latest (warnings at once).
    spdlog::flush_every(std::chrono::seconds(1));
    log->info("logging to {}", (*dir / log_file::kFileName).string());
}

}  // namespace app_lib::shell
