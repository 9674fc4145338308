// The screenshot toast on a real X desktop (Xvfb + openbox): where it appears, what its page
// shows, that a newer toast replaces it and that it closes itself after five seconds.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QScreen>
#include <QVariant>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "captured_log.hpp"
#include "event_loop.hpp"
#include "shell/command_registry.hpp"
#include "shell/executor.hpp"
#include "shell/run_shell.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"
#include "toast/screenshot_toast.hpp"
#include "tracker_core/logging.hpp"
#include "xvfb_fixture.hpp"

namespace app_lib::screenshot_toast {
namespace {

using namespace std::chrono_literals;
using app_test::XvfbSession;

std::filesystem::path PLAYER_DIR;

// The desktop, a fake sound player first on PATH and the QApplication, for the whole process.
class DesktopEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        desktop_ = std::make_unique<XvfbSession>(1280, 800);
        PLAYER_DIR = std::filesystem::temp_directory_path() /
                     ("toast-desktop-" + std::to_string(::getpid()));
        std::filesystem::create_directories(PLAYER_DIR);
        const auto player = PLAYER_DIR / "canberra-gtk-play";
        std::ofstream(player) << "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\n";
        std::filesystem::permissions(player, std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        const std::string search = PLAYER_DIR.string() + ":" + (path ? path : "/usr/bin:/bin");
        ::setenv("PATH", search.c_str(), 1);

        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
        shell::prepare_web_engine_environment();
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        app_ = std::make_unique<QApplication>(argc_, argv_);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override {
        app_.reset();
        std::filesystem::remove_all(PLAYER_DIR);
        desktop_.reset();
    }

  private:
    int argc_ = 1;
    char name_[16] = "toast-desktop";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<XvfbSession> desktop_;
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] auto* const ENVIRONMENT =
    ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

using app_test::spin_until;

void spin_for(std::chrono::milliseconds time) {
    spin_until([] { return false; }, time);
}

// The X window ids whose name is exactly `title`.
std::vector<std::string> windows_named(const std::string& title) {
    std::vector<std::string> ids;
    std::istringstream lines(XvfbSession::run("xdotool search --name '^" + title + "$'"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty())
            ids.push_back(line);
    }
    return ids;
}

// One number of xwininfo's report ("Absolute upper-left X", "Width", ...).
std::optional<int> xwininfo_value(const std::string& id, const std::string& key) {
    const std::string report = XvfbSession::run("xwininfo -id " + id);
    std::smatch match;
    if (std::regex_search(report, match, std::regex(key + ":\\s+(-?\\d+)")))
        return std::stoi(match[1].str());
    return std::nullopt;
}

// The value of a script evaluated in the page, waiting for the event loop to deliver it.
std::string evaluate(shell::AppWindow& window, const QString& script) {
    std::optional<std::string> result;
    window.page()->runJavaScript(
        script, [&result](const QVariant& value) { result = value.toString().toStdString(); });
    spin_until([&] { return result.has_value(); }, 10s);
    return result.value_or("<no answer>");
}

int sound_calls() {
    std::ifstream calls(PLAYER_DIR / "canberra-gtk-play.calls");
    int count = 0;
    for (std::string line; std::getline(calls, line);)
        count += line == "-i camera-shutter" ? 1 : 0;
    return count;
}

class ToastOnDesktop : public ::testing::Test {
  protected:
    void SetUp() override {
        shell = std::make_unique<shell::Shell>(commands, executor);
        host.shell = shell.get();
        host.screenshot_mode_on = [this] { return screenshot_mode; };
        host.exclude_from_capture = [this](shell::AppWindow& window) {
            excluded.push_back(window.label());
        };
    }
    void TearDown() override {
        shell.reset();  // its windows go, which ends any closer still waiting
        executor.stop();
    }

    shell::AppWindow* toast() const { return shell->window(kToastLabel); }

    // The toast is on screen and its page has run.
    bool wait_for_toast_page() {
        return spin_until([&] {
                   return toast() != nullptr && toast()->isVisible() &&
                          toast()->page()->title() == toast()->windowTitle();
               }) &&
               spin_until([&] { return evaluate(*toast(), "document.readyState") == "complete"; });
    }

    // Calls `show` from a worker thread, as the tick loop does.
    void show_from_worker(const Notice& notice) {
        auto done = executor.submit([this, notice] { show(host, notice); });
        ASSERT_TRUE(shell::wait_with_timeout(done, 5s));
    }

    shell::CommandRegistry commands;
    shell::Executor executor{2};
    std::unique_ptr<shell::Shell> shell;
    ToastHost host;
    bool screenshot_mode = false;
    std::vector<std::string> excluded;
};

TEST_F(ToastOnDesktop, AppearsTopRightWithItsTextAndClosesAfterFiveSeconds) {
    const int sounds_before = sound_calls();
    const Notice notice{"Shot & saved now", "Caf\u00e9 <b>not bold</b> 100%", "ok", 78};
    // The toast's five seconds start between these two clocks: before it was asked for, and
    // once its page is on screen (which a loaded machine can make take seconds).
    QElapsedTimer asked;
    asked.start();
    show_from_worker(notice);
    ASSERT_TRUE(wait_for_toast_page());
    QElapsedTimer shown;
    shown.start();

    // The page decoded the query: spaces, "&", "%", markup and non-ASCII arrive as text.
    shell::AppWindow& window = *toast();
    EXPECT_EQ(window.page()->title().toStdString(), notice.title);
    EXPECT_EQ(evaluate(window, "document.getElementById('toast-title').textContent"), notice.title);
    EXPECT_EQ(evaluate(window, "document.getElementById('toast-sub').textContent"),
              notice.subtitle);
    EXPECT_EQ(evaluate(window, "String(document.body.classList.contains('toast-muted'))"), "false");
    EXPECT_EQ(excluded, std::vector<std::string>{kToastLabel});
    EXPECT_TRUE(spin_until([&] { return sound_calls() == sounds_before + 1; }, 5s));

    // The X window: found by its title, 272 x 78 at 1280 - 288 = 992, 16, not taking focus.
    const auto ids = windows_named(notice.title);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(xwininfo_value(ids[0], "Absolute upper-left X"), 992);
    EXPECT_EQ(xwininfo_value(ids[0], "Absolute upper-left Y"), 16);
    EXPECT_EQ(xwininfo_value(ids[0], "Width"), 272);
    EXPECT_EQ(xwininfo_value(ids[0], "Height"), 78);
    EXPECT_NE(XvfbSession::run("xprop -id " + ids[0] + " WM_HINTS")
                  .find("Client accepts input or input focus: False"),
              std::string::npos);
    EXPECT_NE(
        XvfbSession::run("xprop -id " + ids[0] + " _NET_WM_STATE").find("_NET_WM_STATE_ABOVE"),
        std::string::npos);

    ASSERT_TRUE(spin_until([&] { return toast() == nullptr; }, 10s));
    EXPECT_GE(asked.elapsed(), 5000) << "closed before its five seconds";
    EXPECT_LT(shown.elapsed(), 8000);
    EXPECT_TRUE(spin_until([&] { return windows_named(notice.title).empty(); }, 2s));
}

TEST_F(ToastOnDesktop, ANewerToastReplacesTheOneOnScreen) {
    show_from_worker(notice_for(NoticeKind::Taken));
    ASSERT_TRUE(wait_for_toast_page());
    const QPointer<shell::AppWindow> first = toast();

    show_from_worker(notice_for(NoticeKind::Postponed, "Terminal & Co"));
    ASSERT_TRUE(spin_until([&] { return first.isNull(); }));
    ASSERT_TRUE(wait_for_toast_page());
    EXPECT_EQ(toast()->windowTitle(), "Screenshot postponed");
    EXPECT_EQ(toast()->size(), QSize(272, 110));
    EXPECT_EQ(evaluate(*toast(), "document.getElementById('toast-sub').textContent"),
              "Terminal & Co is in front. Trying again in a minute. Your time still counts.");
    EXPECT_EQ(evaluate(*toast(), "String(document.body.classList.contains('toast-muted'))"),
              "true");
    EXPECT_TRUE(windows_named("Screenshot taken").empty());
    EXPECT_EQ(windows_named("Screenshot postponed").size(), 1u);

    // The first toast's closer ended with its window, freeing its worker (one of two; the
    // other holds the second closer) and closing nothing else.
    auto probe = executor.submit([] {});
    EXPECT_TRUE(spin_until([&] { return probe.wait_for(0s) == std::future_status::ready; }, 2s));
    spin_for(1s);
    EXPECT_NE(toast(), nullptr);
}

TEST_F(ToastOnDesktop, ABlockFollowsItsCaptureAndScreenshotModeLeavesTheToastCapturable) {
    const app_test::CapturedLog privacy_log("app_lib::native::screen_privacy");
    const int sounds_before = sound_calls();

    tracker_core::FinalizedBlock block;
    block.block.screenshot_missing = true;
    maybe_show_toast(host, block);
    spin_for(1s);
    EXPECT_EQ(toast(), nullptr) << "a failed capture gets no toast";
    EXPECT_EQ(sound_calls(), sounds_before) << "and no sound";

    screenshot_mode = true;
    block.block.screenshot_missing = false;
    block.block.capture_withheld = true;
    maybe_show_toast(host, block);
    ASSERT_TRUE(wait_for_toast_page());
    EXPECT_EQ(toast()->page()->title(), "Screenshot withheld");
    EXPECT_EQ(toast()->size(), QSize(272, 96));
    EXPECT_TRUE(excluded.empty());
    EXPECT_EQ(privacy_log.lines().size(), 1u);
    EXPECT_NE(privacy_log.lines().front().find("screenshot mode: screenshot-toast left "
                                               "capturable, so proof screenshots may include it"),
              std::string::npos);
    EXPECT_TRUE(spin_until([&] { return sound_calls() == sounds_before + 1; }, 5s));
}

}  // namespace
}  // namespace app_lib::screenshot_toast
