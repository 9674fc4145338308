#pragma once

namespace app_lib::shell {

// The process's logging: spdlog's default logger and sink, threshold info (debug and
// trace are dropped). Loggers made before or after share the threshold.
void init_logging();

}  // namespace app_lib::shell
