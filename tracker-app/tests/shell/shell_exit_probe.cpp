// A shell process with a slow shutdown task, for the exit tests. Usage:
//   shell_exit_probe DIR TASK_MS [quit]
// It writes DIR/ready once its event loop runs, DIR/started and DIR/done around the task;
// with "quit" it asks itself to quit as soon as it runs.

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "shell/exit_control.hpp"
#include "shell/run_shell.hpp"

namespace {

void touch(const std::string& path) {
    std::ofstream(path) << "1";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const std::string dir = argv[1];
    const auto task = std::chrono::milliseconds(std::stol(argv[2]));
    const bool quit_itself = argc > 3 && std::string(argv[3]) == "quit";
    return app_lib::shell::run_shell(argc, argv, [&](app_lib::shell::ShellContext& context) {
        context.exit.set_shutdown_task([dir, task] {
            touch(dir + "/started");
            std::this_thread::sleep_for(task);
            touch(dir + "/done");
        });
        QTimer::singleShot(0, [dir, quit_itself] {
            touch(dir + "/ready");
            if (quit_itself)
                QCoreApplication::quit();
        });
    });
}
