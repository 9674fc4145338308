// One application per user: a second launch with a deep link hands it to the running one
// and exits; the URL scheme is registered for the desktop at start-up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell_desktop.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kCallback = "com.quorvel.app://auth/callback?state=s&token_hash=h";
const std::string kReceivedLine = "deep link received: com.quorvel.app://auth/callback";

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 30s) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
        if (condition())
            return true;
    }
    return condition();
}

// A private home, data, config and runtime folder for the application processes.
class SingleInstance : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "single-instance-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        for (const char* dir : {"home", "data", "config", "runtime"})
            fs::create_directories(root_ / dir);
        fs::permissions(root_ / "runtime", fs::perms::owner_all);
        // Set here rather than appended, so they win over the test's own environment.
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
    }
    void TearDown() override {
        launches_.clear();  // stops every process still running
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Starts the application with `args`; its output goes to the returned log file.
    std::pair<shell_test::Child*, fs::path> launch(const std::vector<std::string>& args) {
        const fs::path log = root_ / ("launch-" + std::to_string(launches_.size()) + ".log");
        std::vector<std::string> argv = {QUORVEL_APP};
        argv.insert(argv.end(), args.begin(), args.end());
        launches_.push_back(shell_test::Child::logged(argv, log));
        return {&launches_.back(), log};
    }

    fs::path socket() const {
        return root_ / "runtime" / ("com.quorvel.app." + std::to_string(::geteuid()));
    }

    fs::path root_;
    std::deque<shell_test::Child> launches_;
};

TEST_F(SingleInstance, ASecondLaunchHandsItsDeepLinkToTheRunningOneAndExits) {
    auto [first, first_log] = launch({});
    ASSERT_TRUE(eventually([&] { return fs::exists(socket()); })) << read_text(first_log);

    // An argument that is not a link of the scheme is refused with the usage, never handed
    // over in silence.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"https://example.com/elsewhere"},
          std::vector<std::string>{"foo"}, std::vector<std::string>{kCallback, "extra"}}) {
        auto [refused, refused_log] = launch(args);
        const auto refused_status = refused->wait_for(15s);
        ASSERT_TRUE(refused_status.has_value()) << args.front();
        EXPECT_EQ(shell_test::exit_code_of(*refused_status), 2) << read_text(refused_log);
        EXPECT_NE(read_text(refused_log).find("Usage: quorvel-app [URL]"), std::string::npos)
            << read_text(refused_log);
    }

    // The browser's launch hands the link over.
    auto [second, second_log] = launch({kCallback});
    const auto status = second->wait_for(15s);
    ASSERT_TRUE(status.has_value()) << "the second launch did not exit";
    EXPECT_EQ(shell_test::exit_code_of(*status), 0) << read_text(second_log);

    ASSERT_TRUE(eventually([&] { return count(read_text(first_log), kReceivedLine) == 1; }))
        << read_text(first_log);
    // The one-time token hash never reaches a log; the refused arguments were not handed over.
    for (const auto& log : {first_log, second_log}) {
        EXPECT_EQ(count(read_text(log), "token_hash"), 0u) << read_text(log);
        EXPECT_EQ(count(read_text(log), "example.com"), 0u) << read_text(log);
    }

    // A launch without a deep link just leaves the running one alone.
    auto [third, third_log] = launch({});
    const auto third_status = third->wait_for(15s);
    ASSERT_TRUE(third_status.has_value());
    EXPECT_EQ(shell_test::exit_code_of(*third_status), 0) << read_text(third_log);

    // The scheme is registered for this executable.
    const fs::path entry = root_ / "data" / "applications" / "com.quorvel.app.desktop";
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "config" / "mimeapps.list"); }));
    EXPECT_NE(read_text(entry).find("Exec=" + fs::canonical(QUORVEL_APP).string() + " %u\n"),
              std::string::npos)
        << read_text(entry);
    EXPECT_NE(read_text(entry).find("MimeType=x-scheme-handler/com.quorvel.app;\n"),
              std::string::npos);
    EXPECT_NE(read_text(root_ / "config" / "mimeapps.list")
                  .find("x-scheme-handler/com.quorvel.app=com.quorvel.app.desktop\n"),
              std::string::npos);

    // A browser hands the link to xdg-open, which finds the registered entry and runs its
    // Exec line: in its generic mode (no desktop named, or one it has no tool for, such as
    // sway or openbox) it splits that line on spaces and does not read quotes.
    // xdg-open asks the desktop's handlers only when a display is named; the launch it makes
    // hands the link over before the application looks at the display.
    const bool had_display = std::getenv("DISPLAY") != nullptr;
    if (!had_display)
        ::setenv("DISPLAY", ":404", 1);
    std::size_t received = 1;
    for (const char* desktop : {static_cast<const char*>(nullptr), "sway", "openbox"}) {
        if (desktop)
            ::setenv("XDG_CURRENT_DESKTOP", desktop, 1);
        else
            ::unsetenv("XDG_CURRENT_DESKTOP");
        const std::string shown = desktop ? desktop : "(unset)";
        const fs::path log = root_ / ("xdg-open-" + shown + ".log");
        launches_.push_back(shell_test::Child::logged({"xdg-open", kCallback}, log.string()));
        const auto opened = launches_.back().wait_for(30s);
        ASSERT_TRUE(opened.has_value()) << shown;
        EXPECT_EQ(shell_test::exit_code_of(*opened), 0) << shown << ": " << read_text(log);
        ++received;
        EXPECT_TRUE(eventually([&] {
            return count(read_text(first_log), kReceivedLine) == received;
        })) << shown
            << ": " << read_text(first_log);
    }
    ::unsetenv("XDG_CURRENT_DESKTOP");
    if (!had_display)
        ::unsetenv("DISPLAY");

    ::kill(first->pid(), SIGTERM);
    const auto first_status = first->wait_for(15s);
    ASSERT_TRUE(first_status.has_value());
    EXPECT_EQ(shell_test::exit_code_of(*first_status), 0);
    EXPECT_EQ(count(read_text(first_log), kReceivedLine), received) << read_text(first_log);
}

TEST_F(SingleInstance, ALaunchWithADeepLinkAndNoInstanceBecomesTheInstanceAndHandlesIt) {
    // What an instance that was killed leaves behind.
    std::ofstream(socket()) << "stale";
    auto [first, first_log] = launch({kCallback});
    ASSERT_TRUE(eventually([&] { return count(read_text(first_log), kReceivedLine) == 1; }))
        << read_text(first_log);

    // It serves later launches on the socket it replaced.
    auto [second, second_log] = launch({kCallback});
    const auto status = second->wait_for(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(shell_test::exit_code_of(*status), 0) << read_text(second_log);
    ASSERT_TRUE(eventually([&] { return count(read_text(first_log), kReceivedLine) == 2; }))
        << read_text(first_log);
}

}  // namespace
