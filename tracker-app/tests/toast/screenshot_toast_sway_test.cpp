// The screenshot toast on a real headless sway, the shell on its XWayland as the application
// runs there: the toast floats top right of the output and never takes the keyboard focus,
// so keys typed while it shows reach the window the user is typing in.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "event_loop.hpp"
#include "native/wayland/sway_toast_rules.hpp"
#include "shell/command_registry.hpp"
#include "shell/executor.hpp"
#include "shell/run_shell.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"
#include "sway_fixture.hpp"
#include "toast/screenshot_toast.hpp"

namespace app_lib::screenshot_toast {
namespace {

using namespace std::chrono_literals;
using app_test::spin_until;
using app_test::SwaySession;
using app_test::XvfbSession;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The desktop, a silent sound player first on PATH and the QApplication on sway's XWayland,
// for the whole process. A desktop that does not come up fails every test with the reason.
class SwayDesktop : public ::testing::Environment {
  public:
    void SetUp() override {
        unsetenv("SWAYSOCK");
        try {
            session = std::make_unique<SwaySession>(kWidth, kHeight);
        } catch (const std::exception& e) {
            startup_error = e.what();
            return;
        }
        const std::string display = session->xwayland_display();
        if (display.empty()) {
            startup_error = "sway's XWayland would not let this process on";
            return;
        }

        player_dir = fs::path(session->runtime_dir()) / "player";
        fs::create_directories(player_dir);
        const auto player = player_dir / "canberra-gtk-play";
        std::ofstream(player) << "#!/bin/sh\nexit 0\n";
        fs::permissions(player, fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        const std::string search = player_dir.string() + ":" + (path ? path : "/usr/bin:/bin");
        ::setenv("PATH", search.c_str(), 1);

        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
        shell::prepare_web_engine_environment();
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        app_ = std::make_unique<QApplication>(argc_, argv_);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override {
        app_.reset();
        session.reset();
    }

    static std::unique_ptr<SwaySession> session;
    static std::string startup_error;
    static fs::path player_dir;

  private:
    int argc_ = 1;
    char name_[16] = "toast-sway";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

std::unique_ptr<SwaySession> SwayDesktop::session;
std::string SwayDesktop::startup_error;
fs::path SwayDesktop::player_dir;

[[maybe_unused]] auto* const ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new SwayDesktop);

// The first node of sway's tree whose name is `title`, with its type, place and focus.
std::optional<json> sway_node(const std::string& title) {
    const json tree = json::parse(SwayDesktop::session->swaymsg("-t get_tree -r"), nullptr, false);
    std::optional<json> found;
    std::function<void(const json&)> walk = [&](const json& node) {
        if (found || !node.is_object())
            return;
        if (node.value("name", json()).is_string() && node.value("name", "") == title) {
            found = node;
            return;
        }
        for (const char* key : {"nodes", "floating_nodes"}) {
            for (const auto& child : node.value(key, json::array()))
                walk(child);
        }
    };
    walk(tree);
    return found;
}

class ToastOnSway : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SwayDesktop::startup_error.empty())
            FAIL() << SwayDesktop::startup_error;
        shell = std::make_unique<shell::Shell>(commands, executor);
        host.shell = shell.get();
        host.screenshot_mode_on = [] { return false; };
        auto rules = std::make_shared<native::wayland::SwayToastRules>(
            native::wayland::SwayIpc(SwayDesktop::session->socket_path()),
            static_cast<native::ProcessId>(getpid()));
        host.before_show = [rules](ToastPosition at) {
            auto placed = rules->place(at.x, at.y);
            EXPECT_TRUE(placed.ok()) << placed.error();
        };
    }
    void TearDown() override {
        shell.reset();
        executor.stop();
    }

    shell::CommandRegistry commands;
    shell::Executor executor{2};
    std::unique_ptr<shell::Shell> shell;
    ToastHost host;
};

TEST_F(ToastOnSway, OpensTopRightAndKeysTypedMeanwhileReachTheUsersWindow) {
    SwaySession& sway = *SwayDesktop::session;
    const fs::path typed = fs::path(sway.runtime_dir()) / "typed";
    sway.exec("foot --app-id=quorvel-typist --title=Typist sh -c \"cat > " + typed.string() + "\"");
    ASSERT_TRUE(XvfbSession::wait_until([] { return sway_node("Typist").has_value(); }, 60s));
    sway.swaymsg("'[app_id=quorvel-typist] focus'");
    ASSERT_TRUE(XvfbSession::wait_until([] {
        auto typist = sway_node("Typist");
        return typist && typist->value("focused", false);
    }));

    const Notice notice = notice_for(NoticeKind::Taken);
    auto shown = executor.submit([this, notice] { show(host, notice); });
    ASSERT_TRUE(shell::wait_with_timeout(shown, 5s));
    ASSERT_TRUE(spin_until([&] { return sway_node(notice.title).has_value(); }, 30s))
        << "the toast never reached sway";
    // Let sway run its rules for the new window and settle the focus.
    spin_until([] { return false; }, 500ms);

    const auto toast = sway_node(notice.title);
    ASSERT_TRUE(toast.has_value());
    EXPECT_EQ(toast->value("type", ""), "floating_con");
    EXPECT_FALSE(toast->value("focused", true));
    const json rect = toast->value("rect", json::object());
    EXPECT_EQ(rect.value("x", -1), kWidth - 288);
    EXPECT_EQ(rect.value("y", -1), 16);
    EXPECT_EQ(rect.value("width", -1), kToastWidth);
    const auto typist = sway_node("Typist");
    ASSERT_TRUE(typist.has_value());
    EXPECT_TRUE(typist->value("focused", false)) << "the toast took the focus";

    // Typed while the toast shows, as a user at the keyboard would.
    ASSERT_NE(shell->window(kToastLabel), nullptr);
    // A pause first lets the typist take the virtual keyboard's keymap, which a first key
    // can otherwise outrun.
    sway.exec("wtype -s 300 'while it shows' -k Return");
    EXPECT_TRUE(spin_until([&] { return read_file(typed) == "while it shows\n"; }, 20s))
        << "the typist got \"" << read_file(typed) << "\"";
    EXPECT_NE(shell->window(kToastLabel), nullptr) << "the toast closed before the keys came";
}

}  // namespace
}  // namespace app_lib::screenshot_toast
