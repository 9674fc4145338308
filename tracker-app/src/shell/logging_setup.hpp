#pragma once

namespace app_lib::shell {

// The process's logging: spdlog's default logger and sink (standard output) and the
// rotating log file of log_file (when its folder can be made), threshold info (debug and
// trace are dropped). Loggers made before or after share the threshold and the sinks.
void init_logging();

}  // namespace app_lib::shell
