#include "shell/run_shell.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <string_view>

#include "shell/command_registry.hpp"
#include "shell/executor.hpp"
#include "shell/exit_control.hpp"
#include "shell/shell.hpp"
#include "shell/version.hpp"
#include "tracker_core/logging.hpp"

namespace app_lib::shell {
void prepare_web_engine_environment() {
    const bool as_root = ::geteuid() == 0;
    const char* current = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    const std::string flags = web_engine_flags(current ? current : "", as_root);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
    if (as_root)
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    // Software rendering throughout: no OpenGL context for the windows (which on a desktop
    // without a GPU loads a software GL driver of some 60 MB) and Qt Quick's software scene
    // graph for the web views. A value the user set is kept.
    ::setenv("QT_XCB_GL_INTEGRATION", "none", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
}

namespace {

void add_flag(std::string& flags, std::string_view flag) {
    if (flags.find(flag) != std::string::npos)
        return;
    if (!flags.empty())
        flags += ' ';
    flags += flag;
}

}  // namespace

std::string web_engine_flags(const std::string& current, bool as_root) {
    std::string flags = current;
    add_flag(flags, "--disable-gpu");
    if (as_root)
        add_flag(flags, "--no-sandbox");
    return flags;
}

int run_shell(int argc, char** argv, const std::function<void(ShellContext&)>& setup) {
    prepare_web_engine_environment();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvel App"));
    // Ties the windows to the desktop entry (the packaged one, or the per-user one of a build).
    QGuiApplication::setDesktopFileName(QStringLiteral("com.quorvel.app"));
    QApplication::setApplicationVersion(
        QString::fromUtf8(app_version().data(), static_cast<qsizetype>(app_version().size())));
    // A tray application: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    CommandRegistry commands;
    Executor executor;
    int code = 0;
    {
        Shell shell(commands, executor);
        ExitControl exit(executor);
        exit.install_signal_handlers();
        ShellContext context{shell, commands, executor, exit};
        setup(context);
        code = QApplication::exec();
        if (!exit.shutdown_settled()) {
            // The shutdown task overran its limit or a second request cut it short: what it
            // had not finished is left to the next launch.
            tracker_core::logger("app_lib::shell")
                ->warn("exiting while the shutdown task still runs");
            tracker_core::flush_all_loggers();
            std::_Exit(code);
        }
        executor.stop();  // no task outlives the windows it may reach
    }
    return code;
}

}  // namespace app_lib::shell
