// The exit path of a whole shell process: the first request waits for the shutdown task
// (at most 5 s) and ends with code 0; a second request ends it at once.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "shell_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Owns one probe process and the folder it reports through: the process creates marker files
// there, and the tests poll for them to learn how far it has got.
class ExitProbe {
  public:
    ExitProbe(std::chrono::milliseconds task, bool quit_itself = false)
        : dir_(fs::temp_directory_path() /
               ("shell-exit-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
        // A folder of the same name can remain from an earlier run that had the same process id;
        // its old markers would satisfy the waits too early.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::vector<std::string> argv = {SHELL_EXIT_PROBE, dir_.string(),
                                         std::to_string(task.count())};
        if (quit_itself)
            argv.push_back("quit");
        child_ = shell_test::Child(argv, {"QT_QPA_PLATFORM=offscreen"});
    }
    ~ExitProbe() {
        // The process goes first, since it could still write markers into the folder while that is
        // being removed.
        child_.stop();
        fs::remove_all(dir_);
    }

    bool has(const char* name) const { return fs::exists(dir_ / name); }
    bool wait_for_file(const char* name) const {
        for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
            if (has(name))
                return true;
        }
        return false;
    }
    void signal(int number) { ::kill(child_.pid(), number); }
    // Empty if the process is still running at the limit, so comparing the result with 0 also
    // fails on a hang.
    std::optional<int> exit_code(std::chrono::milliseconds limit) {
        auto status = child_.wait_for(limit);
        return status ? shell_test::exit_code_of(*status) : std::nullopt;
    }

  private:
    static inline int counter_ = 0;
    fs::path dir_;
    shell_test::Child child_;
};

TEST(ShellExit, TheFirstRequestWaitsForTheShutdownTaskThenExitsWithZero) {
    struct Case {
        const char* how;
        int signal_number;  // 0: the process calls QCoreApplication::quit() itself
    };
    for (const Case c : {Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}, Case{"quit()", 0}}) {
        ExitProbe probe(2000ms, c.signal_number == 0);
        // Signals are sent only once the event loop is known to run.
        ASSERT_TRUE(probe.wait_for_file("ready")) << c.how;
        const auto asked = Clock::now();
        if (c.signal_number != 0)
            probe.signal(c.signal_number);
        ASSERT_TRUE(probe.wait_for_file("started")) << c.how;
        EXPECT_EQ(probe.exit_code(15s), 0) << c.how;
        // The 100 ms below the task's 2000 ms allows for polling: in the quit() case the process
        // starts its exit before the test sees the marker and reads the clock.
        EXPECT_GE(Clock::now() - asked, 1900ms) << c.how;
        EXPECT_TRUE(probe.has("done")) << c.how;
    }
}

TEST(ShellExit, ASecondRequestWhileTheTaskRunsEndsTheProcessAtOnce) {
    ExitProbe probe(3000ms);
    ASSERT_TRUE(probe.wait_for_file("ready"));
    probe.signal(SIGTERM);
    // Waiting for the task to start keeps the two requests apart; a second SIGTERM sent while the
    // first is still pending would merge with it.
    ASSERT_TRUE(probe.wait_for_file("started"));
    const auto second = Clock::now();
    probe.signal(SIGTERM);
    EXPECT_EQ(probe.exit_code(15s), 0);
    // Half the task's 3000 ms, so the process cannot have waited for the task to end.
    EXPECT_LT(Clock::now() - second, 1500ms);
    EXPECT_FALSE(probe.has("done"));
}

TEST(ShellExit, AShutdownTaskThatOverrunsIsGivenFiveSeconds) {
    ExitProbe probe(30000ms);
    ASSERT_TRUE(probe.wait_for_file("ready"));
    const auto asked = Clock::now();
    probe.signal(SIGTERM);
    // The 20 s limit is shorter than the 30 s task, so a process that waited for the whole task
    // would fail here.
    EXPECT_EQ(probe.exit_code(20s), 0);
    const auto waited = Clock::now() - asked;
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 10s);
    EXPECT_FALSE(probe.has("done"));
}

}  // namespace
