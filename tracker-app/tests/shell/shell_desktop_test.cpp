// The shell on a real X desktop (Xvfb + openbox + trayer): the tray icon and its popover,
// and a page talking to the application through bridge.js, driven over DevTools.

#include "shell_desktop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "captured_log.hpp"
#include "cdp_client.hpp"
#include "event_loop.hpp"
#include "shell/command_args.hpp"
#include "shell/command_registry.hpp"
#include "shell/executor.hpp"
#include "shell/popover.hpp"
#include "shell/run_shell.hpp"
#include "shell/shell.hpp"
#include "shell/tray_icon.hpp"
#include "shell/url_policy.hpp"
#include "shell/window_commands.hpp"

namespace app_lib::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

int DEVTOOLS_PORT = 0;
const std::string kProbePage = "qrc:/ui/shell-tests/shell_probe.html";

// The desktop and the QApplication live for the whole test process.
class DesktopEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        desktop_ = std::make_unique<shell_test::TrayDesktop>();
        DEVTOOLS_PORT = shell_test::free_loopback_port();
        const std::string devtools = "127.0.0.1:" + std::to_string(DEVTOOLS_PORT);
        ::setenv("DISPLAY", desktop_->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("QTWEBENGINE_REMOTE_DEBUGGING", devtools.c_str(), 1);
        ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
        shell::prepare_web_engine_environment();
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        app_ = std::make_unique<QApplication>(argc_, argv_);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override {
        app_.reset();
        desktop_.reset();
    }

  private:
    int argc_ = 1;
    char name_[16] = "shell-desktop";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<shell_test::TrayDesktop> desktop_;
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] auto* const ENVIRONMENT =
    ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

using app_test::spin_until;

// The shell as quorvel-app assembles it: the popover, the tray and the window commands.
class ShellOnDesktop : public ::testing::Test {
  protected:
    void SetUp() override {
        shell = std::make_unique<Shell>(commands, executor);
        shell->set_url_opener([this](const QUrl& url) {
            opened.push_back(url.toString().toStdString());
            return true;
        });
        popover = &create_popover(*shell);
        tray = new TrayIcon(*shell, draw_app_icon(), shell->owner());
        register_window_commands(commands, *shell, *tray,
                                 [] { return std::string("http://127.0.0.1:9/base"); });
    }
    void TearDown() override {
        executor.stop();
        shell.reset();
    }

    // The icon is reported at the origin until the tray has embedded it: wait until its
    // rectangle has stayed the same for half a second.
    QRect embedded_icon() {
        QRect icon;
        QElapsedTimer steady;
        steady.start();
        const bool settled = spin_until([&] {
            const QRect now = tray->native().geometry();
            if (now != icon) {
                icon = now;
                steady.restart();
            }
            return icon.isValid() && !icon.isEmpty() && steady.elapsed() > 500;
        });
        EXPECT_TRUE(settled) << "the tray icon never settled";
        return icon;
    }

    CommandRegistry commands;
    Executor executor{2};
    std::unique_ptr<Shell> shell;
    AppWindow* popover = nullptr;
    TrayIcon* tray = nullptr;
    std::vector<std::string> opened;
};

// The WebSocket path of the page target showing `url`, waiting for it to appear.
std::string page_target(int port, const std::string& url) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        try {
            for (const auto& t : json::parse(shell_test::devtools_get(port, "/json/list"))) {
                const std::string socket = t.value("webSocketDebuggerUrl", "");
                if (t.value("url", "") == url && !socket.empty()) {
                    return socket.substr(socket.find("/devtools/"));
                }
            }
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("no DevTools target shows " + url);
}

// Waits until the page has finished loading `url` (evaluations during the load can hit a
// context that is being replaced).
void wait_until_loaded(shell_test::CdpPage& page, const std::string& url) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        try {
            if (page.evaluate("location.href + ' ' + document.readyState") == url + " complete") {
                return;
            }
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("the page did not finish loading " + url);
}

void click(const std::string& x, const std::string& y) {
    ASSERT_TRUE(shell_test::run_command({"xdotool", "mousemove", x, y, "click", "1"}));
}

TEST_F(ShellOnDesktop, LeftClicksOnTheTrayIconShowAndHideThePopoverBelowIt) {
    ASSERT_TRUE(spin_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    const QRect icon = embedded_icon();
    ASSERT_FALSE(icon.isEmpty());
    EXPECT_FALSE(popover->isVisible());

    const std::string x = std::to_string(icon.center().x());
    const std::string y = std::to_string(icon.center().y());
    click(x, y);
    ASSERT_TRUE(spin_until([&] { return popover->isVisible(); }))
        << "clicked at " << x << "," << y << "; icon now at " << tray->native().geometry().x()
        << "," << tray->native().geometry().y();
    // Centred under the icon, kept on the 1280-point-wide screen.
    // Directly below the icon, or just below the tray's reserved strip when that is taller.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(popover->y(), std::max(icon.y() + icon.height(), area.y()));
    EXPECT_EQ(popover->x(),
              std::min(icon.center().x() - popover->width() / 2, 1280 - popover->width()));
    EXPECT_TRUE(popover->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(popover->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    std::this_thread::sleep_for(300ms);  // past the auto-hide window of a focus loss
    click(x, y);
    ASSERT_TRUE(spin_until([&] { return !popover->isVisible(); }));

    // Escape in the page puts the popover away through hide_popover.
    std::this_thread::sleep_for(300ms);
    click(x, y);
    ASSERT_TRUE(spin_until([&] { return popover->isVisible(); }));
    ASSERT_TRUE(commands.call("hide_popover", json::object()).ok());
    EXPECT_FALSE(popover->shown());
    EXPECT_TRUE(spin_until([&] { return !popover->isVisible(); }));

    // Tinting and restoring the icon works from a worker thread too; a pixel of the black disc
    // turns brand green and back.
    const auto disc_pixel = [this] {
        return tray->native().icon().pixmap(QSize(64, 64)).toImage().pixelColor(20, 32);
    };
    EXPECT_EQ(disc_pixel(), QColor(0, 0, 0));
    for (const bool tracking : {true, false}) {
        auto change = executor.submit([this, tracking] { set_tracking(*shell, tracking); });
        ASSERT_TRUE(wait_with_timeout(change, 5s));
        EXPECT_TRUE(spin_until([&] {
            return disc_pixel() == (tracking ? QColor(23, 166, 115) : QColor(0, 0, 0));
        })) << "tracking="
            << tracking;
    }
}

// Put away, the popover first pauses its page's animations and hides a moment later, so that
// no animation frame is under way as it goes. Shown again in that moment, it stays, animated.
TEST_F(ShellOnDesktop, ThePopoverIsPutAwayOnceItsPageHasPausedItsAnimations) {
    const std::string page_url = "qrc:/ui/index.html";
    const auto paused = [&] {
        auto read = std::async(std::launch::async, [&] {
            shell_test::CdpPage page(DEVTOOLS_PORT, page_target(DEVTOOLS_PORT, page_url));
            wait_until_loaded(page, page_url);
            return page.evaluate(
                "getComputedStyle(document.querySelector('.pulse-dot')).animationPlayState");
        });
        EXPECT_TRUE(spin_until([&] { return read.wait_for(0s) == std::future_status::ready; }));
        return read.get() == "paused";
    };
    const auto wait_ms = [](int ms) {
        QElapsedTimer waited;
        waited.start();
        spin_until([&] { return waited.elapsed() >= ms; });
    };

    popover->show();
    ASSERT_TRUE(spin_until([&] { return popover->isVisible(); }));
    EXPECT_FALSE(paused());

    popover->put_away();
    EXPECT_TRUE(popover->isVisible());
    EXPECT_FALSE(popover->shown());
    EXPECT_TRUE(spin_until(paused));
    ASSERT_TRUE(spin_until([&] { return !popover->isVisible(); }));

    popover->show();
    ASSERT_TRUE(spin_until([&] { return popover->isVisible(); }));
    EXPECT_FALSE(paused());

    popover->put_away();
    popover->show();
    EXPECT_TRUE(popover->shown());
    wait_ms(500);
    EXPECT_TRUE(popover->shown());
    EXPECT_FALSE(paused());
}

TEST_F(ShellOnDesktop, ThePopoverHidesWhenAnotherAppTakesFocusUnlessScreenshotModeIsOn) {
    const QRect icon = embedded_icon();
    ASSERT_FALSE(icon.isEmpty());
    const std::string x = std::to_string(icon.center().x());
    const std::string y = std::to_string(icon.center().y());
    const std::vector<std::string> other_app = {"xterm", "-geometry", "40x5+10+300"};

    click(x, y);
    ASSERT_TRUE(spin_until([&] { return popover->isVisible() && popover->isActiveWindow(); }));
    {
        shell_test::Child xterm(other_app);  // the window manager focuses the new window
        EXPECT_TRUE(spin_until([&] { return !popover->isVisible(); }));
    }

    tray->screenshot_mode_item().trigger();  // the tray menu's check item
    ASSERT_TRUE(shell->screenshot_mode());
    std::this_thread::sleep_for(300ms);
    click(x, y);
    ASSERT_TRUE(spin_until([&] { return popover->isVisible() && popover->isActiveWindow(); }));
    shell_test::Child xterm(other_app);
    ASSERT_TRUE(spin_until([&] { return !popover->isActiveWindow(); }));
    spin_until([] { return false; }, 500ms);
    EXPECT_TRUE(popover->isVisible());
}

// While the focus moves the window system may name no front application for a moment: the
// popover asks again before it decides, keeps open once the answer says this application is
// still in front, and is dismissed (with the warning) only when no answer comes at all.
TEST_F(ShellOnDesktop, AFocusLossWithNoFrontApplicationYetWaitsForTheAnswer) {
    const QRect icon = embedded_icon();
    ASSERT_FALSE(icon.isEmpty());
    const std::string x = std::to_string(icon.center().x());
    const std::string y = std::to_string(icon.center().y());
    struct Case {
        int unknown_answers;
        bool kept_open;
    };
    for (const Case& c : {Case{4, true}, Case{1 << 20, false}}) {
        app_test::CapturedLog log("app_lib");
        int asked = 0;
        shell->set_frontmost_query([&]() -> std::optional<bool> {
            return ++asked <= c.unknown_answers ? std::nullopt : std::optional<bool>(false);
        });
        std::this_thread::sleep_for(300ms);
        click(x, y);
        ASSERT_TRUE(spin_until([&] { return popover->isVisible() && popover->isActiveWindow(); }));
        shell_test::Child xterm({"xterm", "-geometry", "40x5+10+300"});
        ASSERT_TRUE(spin_until([&] { return asked > 0; })) << "no focus loss seen";
        if (c.kept_open) {
            spin_until([] { return false; }, 2s);
            EXPECT_TRUE(popover->isVisible()) << "dismissed before the answer came";
        } else {
            EXPECT_TRUE(spin_until([&] { return !popover->isVisible(); }));
        }
        EXPECT_GT(asked, std::min(c.unknown_answers, 10));
        EXPECT_EQ(log.contains("could not read the frontmost app; dismissing as before"),
                  !c.kept_open);
        if (popover->isVisible())
            click(x, y);
        ASSERT_TRUE(spin_until([&] { return !popover->isVisible(); }));
    }
}

TEST_F(ShellOnDesktop, APageCallsCommandsThroughTheBridgeAndReceivesEvents) {
    WindowSpec spec;
    spec.label = "probe";
    spec.page = QStringLiteral("shell-tests/shell_probe.html");
    spec.title = QStringLiteral("probe");
    spec.size = QSize(200, 100);
    spec.resizable = false;
    spec.visible = false;
    AppWindow* probe = shell->create_window(spec);
    commands.add("probe", Dispatch::Async,
                 with_args([](const json& args) { return arg_int(args, "value"); },
                           [this](std::int64_t value) {
                               shell->emit_event("probe-event", json{{"value", value}});
                               return CommandResult(json{{"doubled", value * 2}});
                           }));
    // Text that is not UTF-8 (a window class, a Latin-1 message) in an answer and an event.
    commands.add("probe_text", Dispatch::Async, [this](const json&) {
        shell->emit_event("auth-completed", nlohmann::ordered_json{{"ok", false},
                                                                   {"error",
                                                                    "\xe9"
                                                                    "chec"}});
        return CommandResult(
            nlohmann::ordered_json{{"name", "Bad\xff\xfeName"}, {"tracking", true}, {"a", 1}});
    });

    const std::string script = R"JS((async () => {
        const bridge = await import("qrc:/ui/bridge.js");
        if (bridge !== window.shellBridge) throw new Error("a second copy of the bridge module");
        const event = new Promise((resolve) => bridge.listen("probe-event", resolve));
        const out = {};
        out.result = await bridge.invoke("probe", { value: 7 });
        out.event = await event;
        const auth = new Promise((resolve) => bridge.listen("auth-completed", resolve));
        out.text = JSON.stringify(await bridge.invoke("probe_text"));
        out.auth = JSON.stringify(await auth);
        out.version = await bridge.invoke("app_version");
        const failure = async (cmd, args) => { try { await bridge.invoke(cmd, args); return "resolved"; }
                                              catch (e) { return e; } };
        out.missing = await failure("probe", {});
        out.unknown = await failure("no_such_command", {});
        out.badUrl = await failure("open_url", { url: "file:///etc/passwd" });
        out.goodUrl = await bridge.invoke("open_url", { url: "https://example.com/docs" });
        out.portal = await bridge.invoke("open_portal");
        out.anchor = await bridge.invoke("anchor_popover_to_tray");
        await bridge.setWindowSize(300, 200);
        return out;
    })())JS";

    // The DevTools server answers on the main thread, so every request is made from another
    // thread while this one runs the event loop.
    auto answer = std::async(std::launch::async, [&] {
        shell_test::CdpPage page(DEVTOOLS_PORT, page_target(DEVTOOLS_PORT, kProbePage));
        wait_until_loaded(page, kProbePage);
        return page.evaluate(script);
    });
    ASSERT_TRUE(spin_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    const json out = answer.get();

    EXPECT_EQ(out["result"], (json{{"doubled", 14}}));
    EXPECT_EQ(out["event"], (json{{"value", 7}}));
    // Keys in the order the command set them, each bad byte as U+FFFD.
    EXPECT_EQ(out["text"],
              "{\"name\":\"Bad\xef\xbf\xbd\xef\xbf\xbdName\",\"tracking\":true,\"a\":1}");
    EXPECT_EQ(out["auth"],
              "{\"ok\":false,\"error\":\"\xef\xbf\xbd"
              "chec\"}");
    EXPECT_EQ(out["version"], "0.1.0");
    EXPECT_EQ(out["missing"], "missing argument \"value\"");
    EXPECT_EQ(out["unknown"], "unknown command: no_such_command");
    EXPECT_EQ(out["badUrl"], std::string(kOnlyWebUrlsText));
    EXPECT_EQ(out["goodUrl"], nullptr);
    EXPECT_EQ(out["anchor"], nullptr);  // hidden popover: nothing to move
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/docs",
                                                "http://127.0.0.1:9/base/portal/contracts"}));
    ASSERT_TRUE(spin_until([&] { return probe->size() == QSize(300, 200); }));

    // The page follows whether a compositing manager runs: the root element gets the class
    // "opaque" without one, and the page hears of each change.
    const auto read_opaque = [&](const std::string& expression) {
        auto read = std::async(std::launch::async, [&] {
            shell_test::CdpPage page(DEVTOOLS_PORT, page_target(DEVTOOLS_PORT, kProbePage));
            return page.evaluate(expression);
        });
        EXPECT_TRUE(spin_until([&] { return read.wait_for(0s) == std::future_status::ready; }));
        return read.get();
    };
    EXPECT_EQ(read_opaque(R"JS((() => {
        window.heard = [];
        window.shellBridge.listen("compositing-changed", (p) => window.heard.push(p.composited));
        return document.documentElement.classList.contains("opaque");
    })())JS"),
              false);
    shell->set_composited(false);
    EXPECT_TRUE(spin_until([&] {
        return read_opaque("document.documentElement.classList.contains('opaque')") == true;
    }));
    shell->set_composited(true);
    EXPECT_TRUE(spin_until([&] {
        return read_opaque("document.documentElement.classList.contains('opaque')") == false;
    }));
    EXPECT_EQ(read_opaque("window.heard"), json::array({false, true}));

    // A page cannot leave the application's own pages: web links go to the browser instead.
    opened.clear();
    auto navigate = std::async(std::launch::async, [&] {
        shell_test::CdpPage page(DEVTOOLS_PORT, page_target(DEVTOOLS_PORT, kProbePage));
        page.evaluate("location.href = 'https://example.com/away'; 1");
        page.evaluate(R"JS(const a = document.createElement("a");
            a.href = "https://example.com/link"; document.body.appendChild(a); a.click(); 1)JS");
        std::this_thread::sleep_for(500ms);
        return page.evaluate("location.href");
    });
    ASSERT_TRUE(spin_until([&] { return navigate.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(navigate.get(), kProbePage);
    // Qt WebEngine reports a script's navigation like a followed link: both reach the browser.
    EXPECT_EQ(opened,
              (std::vector<std::string>{"https://example.com/away", "https://example.com/link"}));
}

TEST_F(ShellOnDesktop, TheSettingsWindowIsMadeOnceAndMadeAgainAfterItCloses) {
    ASSERT_TRUE(commands.call("open_settings_window", json::object()).ok());
    AppWindow* first = shell->window("settings");
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->windowTitle(), "Settings");
    EXPECT_EQ(first->size(), QSize(360, 420));
    ASSERT_TRUE(commands.call("open_settings_window", json::object()).ok());
    EXPECT_EQ(shell->window("settings"), first);

    first->close();
    ASSERT_TRUE(spin_until([&] { return shell->window("settings") == nullptr; }));
    ASSERT_TRUE(commands.call("open_settings_window", json::object()).ok());
    EXPECT_NE(shell->window("settings"), nullptr);
}

}  // namespace
}  // namespace app_lib::shell
