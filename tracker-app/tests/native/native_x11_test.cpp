// The X11 platform and the screenshot pipeline on a real X server (Xvfb + openbox) with
// real X clients.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "capture_checks.hpp"
#include "local/settings.hpp"
#include "native/capture_decision.hpp"
#include "native/permissions.hpp"
#include "native/running_apps.hpp"
#include "native/screen_privacy.hpp"
#include "native/screenshot.hpp"
#include "native/x11/x11_compositing_watch.hpp"
#include "native/x11/x11_platform.hpp"
#include "tracker_core/text.hpp"
#include "xvfb_fixture.hpp"

namespace app_lib::native {
namespace {

using app_test::CountingPlatform;
using app_test::decode;
using app_test::Decoded;
using app_test::NearColour;
using app_test::NoWindowsShell;
using app_test::XvfbSession;
using tracker_core::CaptureOutcome;
using x11::CompositingWatch;
using x11::X11Platform;
namespace fs = std::filesystem;

struct ClientWindow {
    pid_t pid = -1;
    WindowId window = 0;
};

class NativeX11Test : public ::testing::Test {
  protected:
    // A failure here would only mark the suite's tests skipped: it is kept and fails each one.
    static void SetUpTestSuite() {
        try {
            session_ = std::make_unique<XvfbSession>(1920, 1080);
        } catch (const std::exception& e) {
            suite_error_ = e.what();
            return;
        }
        platform_ = std::make_shared<X11Platform>(session_->display().c_str());
        if (!platform_->connected())
            suite_error_ = "no connection to the X server on " + session_->display();
    }
    void SetUp() override {
        ASSERT_TRUE(suite_error_.empty()) << "the X server did not start: " << suite_error_;
    }
    static void TearDownTestSuite() {
        platform_.reset();
        session_.reset();
    }

    static std::optional<WindowId> find_window(const std::string& app) {
        for (const auto& w : platform_->listed_windows()) {
            if (w.owner_name == app)
                return w.window_id;
        }
        return std::nullopt;
    }

    // An xterm of the given class and background, with no text drawn over most of it.
    static ClientWindow start_xterm(const std::string& app, const std::string& colour,
                                    const std::string& geometry) {
        ClientWindow client;
        client.pid =
            session_->start_client({"xterm", "-class", app, "-bg", colour, "-fg", colour, "-T",
                                    app + " title", "-geometry", geometry, "-e", "sleep", "600"});
        XvfbSession::wait_until([&] { return find_window(app).has_value(); });
        client.window = find_window(app).value_or(0);
        return client;
    }

    // The window of that class, started when this process has none yet.
    static WindowId ensure_xterm(const std::string& app, const std::string& colour,
                                 const std::string& geometry) {
        if (auto window = find_window(app))
            return *window;
        return start_xterm(app, colour, geometry).window;
    }

    static void activate(WindowId window) {
        XvfbSession::run("xdotool windowactivate --sync " + std::to_string(window));
        XvfbSession::wait_until([&] {
            auto pid = platform_->process_id(window);
            return pid.ok() && platform_->front_app_pid() == pid.value();
        });
    }

    static inline std::string suite_error_;
    static std::unique_ptr<XvfbSession> session_;
    static std::shared_ptr<X11Platform> platform_;
};

std::unique_ptr<XvfbSession> NativeX11Test::session_;
std::shared_ptr<X11Platform> NativeX11Test::platform_;

TEST_F(NativeX11Test, CapturesTheFrontApplicationAndItsColours) {
    const WindowId red = ensure_xterm("Alpha", "#ff0000", "60x20+100+100");
    ASSERT_NE(red, 0u);
    activate(red);

    const FrontWindow front = find_front_window(*platform_);
    EXPECT_EQ(front.name, "Alpha");
    EXPECT_EQ(front.window, red);

    auto counting = std::make_shared<CountingPlatform>(platform_);
    SystemScreenshotCapture capture([] { return Exclusions{std::vector<std::string>{}}; },
                                    counting);
    auto outcome = capture.capture(tracker_core::Uuid::new_v4());
    auto* captured = std::get_if<CaptureOutcome::Captured>(&outcome.value);
    ASSERT_NE(captured, nullptr);
    EXPECT_EQ(captured->capture.active_window_title, "Alpha title");

    const Decoded full = decode(captured->capture.screenshot_webp);
    EXPECT_EQ(full.width, 1686);
    EXPECT_EQ(full.height, 948);
    const Decoded thumb = decode(captured->capture.thumbnail_webp);
    EXPECT_EQ(thumb.width, 320);
    EXPECT_EQ(thumb.height, 180);

    // Inside the red window (its client area starts at about 100,100 plus the frame), and
    // the empty black root far away from it; full image scale 1686/1920.
    const double s = 1686.0 / 1920.0;
    EXPECT_THAT(full.pixel(static_cast<int>(200 * s), static_cast<int>(200 * s)),
                NearColour(255, 0, 0));
    EXPECT_THAT(full.pixel(static_cast<int>(1800 * s), static_cast<int>(1000 * s)),
                NearColour(0, 0, 0));
    EXPECT_EQ(counting->grabs, 1);
}

TEST_F(NativeX11Test, WithheldCapturesNeverGrab) {
    const WindowId window = ensure_xterm("Alpha", "#ff0000", "60x20+100+100");
    ASSERT_NE(window, 0u);
    activate(window);
    struct Case {
        Exclusions exclusions;
        std::string label;
    };
    const std::vector<Case> cases = {
        {std::vector<std::string>{"Other", "  alpha "}, "Alpha"},
        {std::nullopt, "an app we could not check"},
    };
    for (const auto& c : cases) {
        auto counting = std::make_shared<CountingPlatform>(platform_);
        SystemScreenshotCapture capture([&] { return c.exclusions; }, counting);
        EXPECT_EQ(capture.capture(tracker_core::Uuid::new_v4()), CaptureOutcome::withheld(c.label));
        EXPECT_EQ(counting->grabs, 0);
    }
}

// The never-capture list as the application reads it: from settings.json in the
// configuration folder, where an unreadable file withholds every capture.
TEST_F(NativeX11Test, TheSettingsFileDecidesWhatIsWithheld) {
    const WindowId window = ensure_xterm("Alpha", "#ff0000", "60x20+100+100");
    ASSERT_NE(window, 0u);
    activate(window);
    const fs::path home = fs::path(::testing::TempDir()) / "native-settings-home";
    fs::remove_all(home);
    const fs::path folder = home / "com.quorvel.app";
    fs::create_directories(folder);
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);

    struct Case {
        std::string file;
        std::optional<std::string> withheld_as;  // nullopt: captured
    };
    const std::vector<Case> cases = {
        {R"({"idle_threshold_minutes": 5, "launch_at_login": false, "excluded_apps": ["alpha"]})",
         "Alpha"},
        {R"({"idle_threshold_minutes": 5, "launch_at_login": false, "excluded_apps": []})",
         std::nullopt},
        {R"({"idle_threshold_minutes": 5, "launch_at_login": false, "excluded_apps": [)",
         "an app we could not check"},
        {"\xff\xfe not text", "an app we could not check"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::ofstream(folder / "settings.json", std::ios::trunc) << c.file;
        auto counting = std::make_shared<CountingPlatform>(platform_);
        SystemScreenshotCapture capture([] { return app_lib::settings::load_exclusions(); },
                                        counting);
        const CaptureOutcome outcome = capture.capture(tracker_core::Uuid::new_v4());
        if (c.withheld_as) {
            EXPECT_EQ(outcome, CaptureOutcome::withheld(*c.withheld_as));
            EXPECT_EQ(counting->grabs, 0);
        } else {
            EXPECT_TRUE(std::holds_alternative<CaptureOutcome::Captured>(outcome.value));
            EXPECT_EQ(counting->grabs, 1);
        }
    }
    if (saved)
        ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home);
}

TEST_F(NativeX11Test, OwnWindowsAreHiddenUnlessScreenshotModeIsOn) {
    ASSERT_NE(ensure_xterm("Alpha", "#ff0000", "60x20+100+100"), 0u);
    // An xterm made "ours" by giving it this process's id.
    const auto mine = start_xterm("Mine", "#00ff00", "40x10+900+500");
    ASSERT_NE(mine.window, 0u);
    XvfbSession::run("xprop -id " + std::to_string(mine.window) +
                     " -f _NET_WM_PID 32c -set _NET_WM_PID " + std::to_string(getpid()));
    ASSERT_TRUE(XvfbSession::wait_until([&] {
        auto pid = platform_->process_id(mine.window);
        return pid.ok() && pid.value() == static_cast<ProcessId>(getpid());
    }));
    activate(mine.window);
    SystemScreenshotCapture capture([] { return Exclusions{std::vector<std::string>{}}; },
                                    platform_);
    const double s = 1686.0 / 1920.0;
    const int x = static_cast<int>(1000 * s);
    const int y = static_cast<int>(560 * s);
    NoWindowsShell shell;

    auto windows = platform_->list_windows();
    ASSERT_TRUE(windows.ok());
    EXPECT_THAT(windows.value(), ::testing::Not(::testing::Contains(mine.window)));
    // This process in front: the application beneath decides, its window gives the title.
    const FrontWindow front = find_front_window(*platform_);
    EXPECT_EQ(front.name, "Alpha");
    auto hidden = capture.capture(tracker_core::Uuid::new_v4());
    auto* hidden_capture = std::get_if<CaptureOutcome::Captured>(&hidden.value);
    ASSERT_NE(hidden_capture, nullptr);
    EXPECT_EQ(hidden_capture->capture.active_window_title, "Alpha title");
    EXPECT_THAT(decode(hidden_capture->capture.screenshot_webp).pixel(x, y), NearColour(0, 0, 0));

    set_screenshot_mode(shell, true);
    windows = platform_->list_windows();
    ASSERT_TRUE(windows.ok());
    EXPECT_THAT(windows.value(), ::testing::Contains(mine.window));
    auto shown = capture.capture(tracker_core::Uuid::new_v4());
    set_screenshot_mode(shell, false);
    auto* shown_capture = std::get_if<CaptureOutcome::Captured>(&shown.value);
    ASSERT_NE(shown_capture, nullptr);
    EXPECT_EQ(shown_capture->capture.active_window_title, std::nullopt);
    EXPECT_THAT(decode(shown_capture->capture.screenshot_webp).pixel(x, y), NearColour(0, 255, 0));
    session_->stop_client(mine.pid);
}

// Pixels of the image near the colour.
int count_near(const Decoded& image, int r, int g, int b) {
    int count = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const auto p = image.pixel(x, y);
            if (std::abs(p[0] - r) < 40 && std::abs(p[1] - g) < 40 && std::abs(p[2] - b) < 40)
                ++count;
        }
    }
    return count;
}

// A never-capture window beside the front window is painted over wherever it shows, while
// a window stacked above part of it and the front window stay as they are.
TEST_F(NativeX11Test, NeverCaptureWindowsBesideTheFrontOneArePaintedOver) {
    const WindowId alpha = ensure_xterm("Alpha", "#ff0000", "60x20+100+100");
    ASSERT_NE(alpha, 0u);
    const auto secret = start_xterm("Secret", "#0000ff", "40x10+600+150");
    const auto over = start_xterm("Over", "#ffff00", "20x5+750+200");
    ASSERT_NE(secret.window, 0u);
    ASSERT_NE(over.window, 0u);
    activate(secret.window);
    activate(over.window);
    activate(alpha);
    const double s = 1686.0 / 1920.0;
    const auto at = [s](const Decoded& image, int x, int y) {
        return image.pixel(static_cast<int>(x * s), static_cast<int>(y * s));
    };

    struct Case {
        std::vector<std::string> never_capture;
        bool redacted;
    };
    for (const Case& c : {Case{{}, false}, Case{{" secret "}, true}}) {
        SCOPED_TRACE(c.redacted ? "Secret listed" : "nothing listed");
        SystemScreenshotCapture capture([&] { return Exclusions{c.never_capture}; }, platform_);
        auto outcome = capture.capture(tracker_core::Uuid::new_v4());
        auto* captured = std::get_if<CaptureOutcome::Captured>(&outcome.value);
        ASSERT_NE(captured, nullptr);
        EXPECT_EQ(captured->capture.redacted, c.redacted);
        EXPECT_EQ(captured->capture.active_window_title, "Alpha title");
        app_test::keep_image(
            std::string("x11-never-capture-") + (c.redacted ? "listed" : "not-listed") + ".webp",
            captured->capture.screenshot_webp);
        const Decoded full = decode(captured->capture.screenshot_webp);
        // The front window and the window stacked over the listed one are intact.
        EXPECT_THAT(at(full, 200, 200), NearColour(255, 0, 0));
        EXPECT_THAT(at(full, 800, 230), NearColour(255, 255, 0));
        if (c.redacted) {
            EXPECT_THAT(at(full, 650, 180), NearColour(0, 0, 0));
            EXPECT_EQ(count_near(full, 0, 0, 255), 0);
        } else {
            EXPECT_THAT(at(full, 650, 180), NearColour(0, 0, 255));
            EXPECT_GT(count_near(full, 0, 0, 255), 1000);
        }
    }

    // Listed but entirely under a window above it: nothing painted over, nothing redacted.
    XvfbSession::run("xdotool windowmove --sync " + std::to_string(secret.window) + " 110 110");
    activate(alpha);
    SystemScreenshotCapture capture([] { return Exclusions{std::vector<std::string>{"Secret"}}; },
                                    platform_);
    auto outcome = capture.capture(tracker_core::Uuid::new_v4());
    auto* captured = std::get_if<CaptureOutcome::Captured>(&outcome.value);
    ASSERT_NE(captured, nullptr);
    EXPECT_FALSE(captured->capture.redacted);
    EXPECT_THAT(at(decode(captured->capture.screenshot_webp), 200, 200), NearColour(255, 0, 0));
    session_->stop_client(over.pid);
    session_->stop_client(secret.pid);
}

// An "always on top" window beneath this app's window is an ordinary application window:
// it is the one checked against the list, not skipped for the next app down.
TEST_F(NativeX11Test, AnAlwaysOnTopWindowBeneathThisAppDecides) {
    const WindowId alpha = ensure_xterm("Alpha", "#ff0000", "60x20+100+100");
    ASSERT_NE(alpha, 0u);
    const auto pinned = start_xterm("Pinned", "#0000ff", "40x10+500+300");
    const auto mine = start_xterm("PinnedMine", "#00ff00", "20x5+600+350");
    ASSERT_NE(pinned.window, 0u);
    ASSERT_NE(mine.window, 0u);
    XvfbSession::run("xprop -id " + std::to_string(pinned.window) +
                     " -f _NET_WM_STATE 32a -set _NET_WM_STATE _NET_WM_STATE_ABOVE");
    XvfbSession::run("xprop -id " + std::to_string(mine.window) +
                     " -f _NET_WM_PID 32c -set _NET_WM_PID " + std::to_string(getpid()));
    ASSERT_TRUE(XvfbSession::wait_until([&] {
        auto pid = platform_->process_id(mine.window);
        return pid.ok() && pid.value() == static_cast<ProcessId>(getpid());
    }));
    ASSERT_THAT(XvfbSession::run("xprop -id " + std::to_string(pinned.window) + " _NET_WM_STATE"),
                ::testing::HasSubstr("_NET_WM_STATE_ABOVE"));
    activate(alpha);
    activate(pinned.window);
    activate(mine.window);

    const auto listed = platform_->listed_windows();
    const auto entry = std::find_if(listed.begin(), listed.end(), [&](const ListedWindow& w) {
        return w.window_id == pinned.window;
    });
    ASSERT_NE(entry, listed.end());
    EXPECT_EQ(entry->layer, 0);
    EXPECT_EQ(find_front_window(*platform_).name, "Pinned");
    SystemScreenshotCapture capture([] { return Exclusions{std::vector<std::string>{"Pinned"}}; },
                                    platform_);
    EXPECT_EQ(capture.capture(tracker_core::Uuid::new_v4()), CaptureOutcome::withheld("Pinned"));
    session_->stop_client(mine.pid);
    session_->stop_client(pinned.pid);
}

TEST_F(NativeX11Test, RunningAppsAreSortedUniqueAndNeverThisApp) {
    ensure_xterm("Alpha", "#ff0000", "60x20+100+100");
    ensure_xterm("Quorvel App", "#0000ff", "20x5+50+700");
    const pid_t second = session_->start_client(
        {"xterm", "-class", "Alpha", "-geometry", "20x5+400+700", "-e", "sleep", "600"});
    session_->start_client({"xlogo", "-geometry", "100x100+700+700"});
    // A panel with a tray is part of the desktop, not an application to exclude.
    const pid_t tray = session_->start_client(
        {"trayer", "--edge", "bottom", "--SetDockType", "true", "--height", "20"});
    ASSERT_TRUE(XvfbSession::wait_until([&] {
        int alphas = 0;
        for (const auto& w : platform_->listed_windows())
            alphas += w.owner_name == "Alpha";
        return alphas == 2 && find_window("XLogo").has_value() && find_window("trayer");
    }));
    EXPECT_TRUE(platform_->is_desktop_component(*find_window("trayer")));
    EXPECT_FALSE(platform_->is_desktop_component(*find_window("XLogo")));
    EXPECT_EQ(list_running_apps(*platform_), (std::vector<std::string>{"Alpha", "XLogo"}));
    session_->stop_client(second);
    session_->stop_client(tray);
}

// Waits on the watch's descriptor, as the shell's event loop does, until the server's
// notifications change what it knows; whether they did within the time.
bool watch_changes(CompositingWatch& watch) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{watch.descriptor(), POLLIN, 0};
        if (::poll(&ready, 1, 200) > 0 && watch.take_changes())
            return true;
    }
    return false;
}

// The compositing manager's coming and going is told by the server: the watch asks
// nothing after its start, so each change below arrives as a notification.
TEST_F(NativeX11Test, ACompositingManagerIsSeenWhileItRuns) {
    CompositingWatch watch(session_->display().c_str());
    EXPECT_EQ(watch.running(), false);
    ASSERT_GE(watch.descriptor(), 0);
    EXPECT_FALSE(watch.take_changes()) << "nothing has changed yet";

    const pid_t compositor = session_->start_client({"xcompmgr"});
    ASSERT_TRUE(watch_changes(watch)) << "the compositor's start was not told";
    EXPECT_EQ(watch.running(), true);
    // A second watch, started while one runs, finds it at once.
    EXPECT_EQ(CompositingWatch(session_->display().c_str()).running(), true);

    session_->stop_client(compositor);
    ASSERT_TRUE(watch_changes(watch)) << "the compositor's end was not told";
    EXPECT_EQ(watch.running(), false);

    const pid_t again = session_->start_client({"xcompmgr"});
    ASSERT_TRUE(watch_changes(watch)) << "a second compositor was not told";
    EXPECT_EQ(watch.running(), true);
    session_->stop_client(again);
    ASSERT_TRUE(watch_changes(watch));
    EXPECT_EQ(watch.running(), false);

    const CompositingWatch nowhere("no-such-display:99");
    EXPECT_EQ(nowhere.running(), std::nullopt);
    EXPECT_EQ(nowhere.descriptor(), -1);
}

// When the X server goes, the watch says so once and offers nothing more to wait on, so an
// event loop does not spin on a closed connection.
TEST_F(NativeX11Test, ACompositingWatchLetsGoOfALostServer) {
    auto own = std::make_unique<XvfbSession>(640, 480);
    CompositingWatch watch(own->display().c_str());
    ASSERT_EQ(watch.running(), false);
    own.reset();
    ASSERT_TRUE(watch_changes(watch)) << "the lost connection was not noticed";
    EXPECT_EQ(watch.running(), std::nullopt);
    EXPECT_EQ(watch.descriptor(), -1);
    EXPECT_FALSE(watch.take_changes());
}

TEST_F(NativeX11Test, AWindowIsFoundAndMovedWhereTheServerShowsIt) {
    // The window manager frames the xterm: its frame goes where the xterm asked (+300+200)
    // and the xterm sits inside it; a move keeps that offset.
    const WindowId window = ensure_xterm("Mover", "#00ffff", "20x5+300+200");
    ASSERT_NE(window, 0u);
    std::optional<std::pair<int, int>> before;
    ASSERT_TRUE(XvfbSession::wait_until([&] {
        before = platform_->window_origin(window);
        return before && before->first >= 300 && before->second >= 200;
    }));
    const std::pair<int, int> frame{before->first - 300, before->second - 200};
    EXPECT_LT(frame.first, 10);
    EXPECT_LT(frame.second, 40);
    platform_->move_window(window, 640, 480);
    const std::pair<int, int> expected{640 + frame.first, 480 + frame.second};
    EXPECT_TRUE(XvfbSession::wait_until([&] {
        return platform_->window_origin(window) == expected;
    })) << platform_->window_origin(window).value_or(std::make_pair(-1, -1)).first
        << "," << platform_->window_origin(window).value_or(std::make_pair(-1, -1)).second;
    EXPECT_EQ(platform_->window_origin(0), std::nullopt);
}

// Any client may name itself with bytes that are not UTF-8: the names leave the platform as
// UTF-8 (U+FFFD for each broken byte), so the running-apps list can be sent to a page as
// JSON and the never-capture list can name the application.
TEST_F(NativeX11Test, ANameThatIsNotUtf8ArrivesLossilyDecoded) {
    const std::string raw = "Bad\xff\xfeName";
    const std::string decoded = "Bad\uFFFD\uFFFDName";
    const pid_t client =
        session_->start_client({"xterm", "-class", raw, "-T", "T\xff", "-bg", "#ffff00", "-fg",
                                "#ffff00", "-geometry", "60x20+300+200", "-e", "sleep", "600"});
    ASSERT_TRUE(XvfbSession::wait_until([&] { return find_window(decoded).has_value(); }));
    const WindowId window = *find_window(decoded);
    activate(window);

    const auto apps = list_running_apps(*platform_);
    EXPECT_THAT(apps, ::testing::Contains(decoded));
    EXPECT_NO_THROW((void)nlohmann::json(apps).dump());
    const auto title = platform_->title(window);
    ASSERT_TRUE(title.ok());
    EXPECT_TRUE(tracker_core::is_valid_utf8(title.value())) << title.value();

    struct Case {
        std::vector<std::string> excluded;
        bool withheld;
    };
    for (const auto& c : {Case{{decoded}, true}, Case{{}, false}}) {
        SCOPED_TRACE(c.withheld);
        SystemScreenshotCapture capture([&] { return Exclusions{c.excluded}; }, platform_);
        const CaptureOutcome outcome = capture.capture(tracker_core::Uuid::new_v4());
        if (c.withheld) {
            EXPECT_EQ(outcome, CaptureOutcome::withheld(decoded));
            continue;
        }
        const auto* captured = std::get_if<CaptureOutcome::Captured>(&outcome.value);
        ASSERT_NE(captured, nullptr);
        ASSERT_TRUE(captured->capture.active_window_title.has_value());
        EXPECT_NO_THROW((void)nlohmann::json(*captured->capture.active_window_title).dump());
    }
    session_->stop_client(client);
}

// A client's WM_NAME as 64 KB of COMPOUND_TEXT full of raw escapes and controls: decoded
// (Latin-1 and UTF-8 kept, another character set as U+FFFD), controls removed and cut to
// 512 bytes before the capture carries it.
TEST_F(NativeX11Test, AHugeCompoundTextTitleArrivesDecodedAndCut) {
    const auto client = start_xterm("Compound", "#ff00ff", "30x10+700+100");
    ASSERT_NE(client.window, 0u);
    XvfbSession::run("xprop -id " + std::to_string(client.window) + " -remove _NET_WM_NAME");
    std::string raw = "caf\xe9 \x1b%G\xe2\x80\x94\x1b%@ ";
    while (raw.size() < 65536)
        raw +=
            "ab\x1b$(B\x30\x21\x1b(B\a\x9b"
            "1]";
    std::string expected = "caf\xc3\xa9 \xe2\x80\x94 ";
    for (int i = 0; i < 100; ++i)
        expected += "ab\uFFFD";
    expected += "ab";
    ASSERT_EQ(expected.size(), 512u);

    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> conn(
        xcb_connect(session_->display().c_str(), nullptr), &xcb_disconnect);
    ASSERT_EQ(xcb_connection_has_error(conn.get()), 0);
    const std::string name = "COMPOUND_TEXT";
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(
            conn.get(),
            xcb_intern_atom(conn.get(), 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr),
        &std::free);
    ASSERT_NE(atom, nullptr);
    xcb_change_property(conn.get(), XCB_PROP_MODE_REPLACE, client.window, XCB_ATOM_WM_NAME,
                        atom->atom, 8, static_cast<std::uint32_t>(raw.size()), raw.data());
    const std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> synced(
        xcb_get_input_focus_reply(conn.get(), xcb_get_input_focus(conn.get()), nullptr),
        &std::free);
    ASSERT_NE(synced, nullptr);

    activate(client.window);
    SystemScreenshotCapture capture([] { return Exclusions{std::vector<std::string>{}}; },
                                    platform_);
    const CaptureOutcome outcome = capture.capture(tracker_core::Uuid::new_v4());
    const auto* captured = std::get_if<CaptureOutcome::Captured>(&outcome.value);
    ASSERT_NE(captured, nullptr);
    EXPECT_EQ(captured->capture.active_window_title, expected);
    session_->stop_client(client.pid);
}

TEST_F(NativeX11Test, AVanishedWindowAnswersErrors) {
    const auto doomed = start_xterm("Doomed", "#ffffff", "20x5+1200+100");
    ASSERT_NE(doomed.window, 0u);
    session_->stop_client(doomed.pid);
    ASSERT_TRUE(XvfbSession::wait_until([&] { return !find_window("Doomed"); }));
    EXPECT_FALSE(platform_->app_name(doomed.window).ok());
    EXPECT_FALSE(platform_->title(doomed.window).ok());
    EXPECT_FALSE(platform_->process_id(doomed.window).ok());
    EXPECT_FALSE(platform_->is_focused(doomed.window).ok());
    EXPECT_FALSE(platform_->display_of(doomed.window).ok());
}

// System V shared-memory segments this process created that still exist; -1 when the
// kernel's table cannot be read.
int own_shared_memory_segments() {
    std::ifstream table("/proc/sysvipc/shm");
    if (!table)
        return -1;
    std::string line;
    std::getline(table, line);  // the heading
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        long key = 0, id = 0, perms = 0, size = 0, creator = 0;
        if (fields >> key >> id >> perms >> size >> creator && creator == getpid())
            ++count;
    }
    return count;
}

// This process's mappings of memory an X server writes grabs into: the grab's memfd or a
// System V segment, as /proc/self/maps names them.
struct SharedMapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::string name;
};

std::vector<SharedMapping> grab_mappings() {
    std::vector<SharedMapping> found;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, name;
        fields >> range >> perms >> offset >> device >> inode >> name;
        if (name.rfind("/memfd:quorvel-grab", 0) != 0 && name.rfind("/SYSV", 0) != 0)
            continue;
        const auto dash = range.find('-');
        found.push_back({std::stoul(range.substr(0, dash), nullptr, 16),
                         std::stoul(range.substr(dash + 1), nullptr, 16), name});
    }
    return found;
}

// Open descriptors of this process that refer to a grab's memfd.
int open_grab_descriptors() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("/memfd:quorvel-grab", 0) == 0)
            ++count;
    }
    return count;
}

TEST_F(NativeX11Test, DisplaysIdleTimeAndPermission) {
    auto displays = platform_->list_displays();
    ASSERT_TRUE(displays.ok());
    ASSERT_EQ(displays.value().size(), 1u);
    EXPECT_EQ(platform_->is_primary(displays.value()[0]).value(), true);
    {
        auto grab = platform_->grab_display(displays.value()[0]);
        ASSERT_TRUE(grab.ok());
        EXPECT_EQ(grab.value().width, 1920u);
        EXPECT_EQ(grab.value().height, 1080u);
        EXPECT_TRUE(platform_->uses_shared_memory());
        // The pixels are the memory the server wrote into, not a copy of it: Xvfb takes a
        // memfd, so no System V segment is made and no descriptor is kept.
        const auto mappings = grab_mappings();
        ASSERT_EQ(mappings.size(), 1u);
        EXPECT_THAT(mappings[0].name, testing::StartsWith("/memfd:quorvel-grab"));
        EXPECT_EQ(mappings[0].end - mappings[0].start, std::size_t{1920} * 1080 * 4);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(grab.value().pixels.get()), mappings[0].start);
        EXPECT_EQ(own_shared_memory_segments(), 0);
        EXPECT_EQ(open_grab_descriptors(), 0);
    }
    // One segment is kept between the grabs of a quorvel and written again by the next grab
    // once no grab holds its pixels; a grab still held keeps its pixels, the next one gets
    // other memory. Released, nothing stays mapped.
    ASSERT_EQ(grab_mappings().size(), 1u);
    const std::uintptr_t kept = grab_mappings()[0].start;
    {
        auto again = platform_->grab_display(displays.value()[0]);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(again.value().pixels.get()), kept);
        auto while_held = platform_->grab_display(displays.value()[0]);
        ASSERT_TRUE(while_held.ok());
        EXPECT_NE(reinterpret_cast<std::uintptr_t>(while_held.value().pixels.get()), kept);
        EXPECT_EQ(grab_mappings().size(), 2u);
    }
    EXPECT_EQ(grab_mappings().size(), 1u);
    platform_->release_grab_memory();
    EXPECT_TRUE(grab_mappings().empty());
    EXPECT_EQ(own_shared_memory_segments(), 0);
    EXPECT_EQ(open_grab_descriptors(), 0);
    EXPECT_TRUE(check_permissions(*platform_).screen_recording);

    XvfbSession::run("xdotool mousemove 10 10");
    const double before = platform_->seconds_since_last_input().value();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double later = platform_->seconds_since_last_input().value();
    EXPECT_GE(later, before + 1.0);
    XvfbSession::run("xdotool mousemove 300 300");
    EXPECT_LT(platform_->seconds_since_last_input().value(), later);
}

// The grab's memfd has a fixed size: nothing that holds it can shrink it under the reads
// of this process. The memfd is reached through /proc/self/map_files, which needs
// CAP_SYS_ADMIN.
TEST_F(NativeX11Test, TheGrabsMemoryCannotBeResized) {
    auto displays = platform_->list_displays();
    ASSERT_TRUE(displays.ok());
    auto grab = platform_->grab_display(displays.value()[0]);
    ASSERT_TRUE(grab.ok());
    const auto mappings = grab_mappings();
    ASSERT_EQ(mappings.size(), 1u);
    std::ostringstream path;
    path << "/proc/self/map_files/" << std::hex << mappings[0].start << '-' << mappings[0].end;
    const int fd = open(path.str().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        GTEST_SKIP() << "cannot open " << path.str();
    const int seals = fcntl(fd, F_GET_SEALS);
    const int shrunk = ftruncate(fd, 4096);
    close(fd);
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    EXPECT_NE(shrunk, 0);
}

TEST(NativeX11WithoutDisplay, ReportsNoPermissionAndFailsCaptures) {
    auto platform = std::make_shared<X11Platform>(":65000");
    EXPECT_FALSE(platform->connected());
    EXPECT_FALSE(check_permissions(*platform).screen_recording);
    EXPECT_FALSE(request_screen_recording_permission(*platform));
    EXPECT_FALSE(platform->seconds_since_last_input().ok());
    SystemScreenshotCapture capture([] { return Exclusions{std::vector<std::string>{}}; },
                                    platform);
    EXPECT_EQ(capture.capture(tracker_core::Uuid::new_v4()), CaptureOutcome::failed());
}

}  // namespace
}  // namespace app_lib::native
