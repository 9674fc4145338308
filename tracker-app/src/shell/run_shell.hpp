#pragma once

#include <functional>
#include <string>

namespace app_lib::shell {

class CommandRegistry;
class Executor;
class ExitControl;
class Shell;

// What the start-up hook works with; everything lives until the event loop has ended.
struct ShellContext {
    Shell& shell;
    CommandRegistry& commands;
    Executor& executor;
    ExitControl& exit;
};

// Builds the Qt application (with the web engine's sandbox off only when running as root),
// logging at info, the executor, the command table, the windows' shell and the exit path,
// calls `setup` on the main thread and runs the event loop. Returns the exit code.
int run_shell(int argc, char** argv, const std::function<void(ShellContext&)>& setup);

// Sets up the web engine's environment before the Qt application exists: the Chromium flags
// below, the sandbox off when running as root (QTWEBENGINE_DISABLE_SANDBOX), and software
// rendering (no OpenGL integration for the windows, Qt Quick's software scene graph) unless
// the user chose otherwise. run_shell calls it before making the Qt application.
void prepare_web_engine_environment();

// The Chromium flags for the web engine: `current` with "--disable-gpu" added, and
// "--no-sandbox" when `as_root` (the sandbox cannot start as root); a flag already present
// is not repeated.
std::string web_engine_flags(const std::string& current, bool as_root);

}  // namespace app_lib::shell
