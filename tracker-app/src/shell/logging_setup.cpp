#include "shell/logging_setup.hpp"

#include <spdlog/spdlog.h>

namespace app_lib::shell {

void init_logging() {
    spdlog::set_level(spdlog::level::info);
    spdlog::flush_on(spdlog::level::warn);
}

}  // namespace app_lib::shell
