// The Wayland platform and the screenshot pipeline on a real headless sway with real
// clients: foot (a Wayland terminal) and xterm under XWayland; the Screenshot portal tier
// against a stand-in portal on a private session bus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <variant>

#include "capture_checks.hpp"
#include "dbus_session.hpp"
#include "native/capture_decision.hpp"
#include "native/last_input.hpp"
#include "native/permissions.hpp"
#include "native/screen_privacy.hpp"
#include "native/screenshot.hpp"
#include "native/wayland/screenshot_portal.hpp"
#include "native/wayland/sway_ipc.hpp"
#include "native/wayland/wayland_client.hpp"
#include "native/wayland/wayland_platform.hpp"
#include "sway_fixture.hpp"
#include "tracker_core/clock.hpp"
#include "tracker_core/idle.hpp"

namespace app_lib::native {
namespace {

using app_test::CountingPlatform;
using app_test::DbusSession;
using app_test::decode;
using app_test::Decoded;
using app_test::NearColour;
using app_test::NoWindowsShell;
using app_test::SwaySession;
using app_test::XvfbSession;
using tracker_core::CaptureOutcome;
using wayland::GrabTier;
using wayland::WaylandPlatform;
using wayland::WaylandSetup;
namespace fs = std::filesystem;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// Another process's X window standing in for one of this application's windows.
class BorrowedWindow final : public AppWindow {
  public:
    explicit BorrowedWindow(std::uint64_t id) : id_(id) {}
    std::string label() const override { return "borrowed"; }
    tracker_core::Result<std::uint64_t, std::string> native_handle() override { return id_; }

  private:
    std::uint64_t id_;
};

Exclusions none() {
    return Exclusions{std::vector<std::string>{}};
}

class NativeWaylandTest : public ::testing::Test {
  protected:
    // A desktop that does not come up fails every test with the reason; a failure in
    // SetUpTestSuite itself would only mark them skipped.
    static void SetUpTestSuite() {
        unsetenv("SWAYSOCK");
        try {
            session_ = std::make_unique<SwaySession>(kWidth, kHeight);
        } catch (const std::exception& e) {
            startup_error_ = e.what();
            return;
        }
        // Red foot on the left, blue xterm (XWayland) on the right, sway tiling them.
        session_->exec(
            "foot --app-id=quorvel-red --title=Red -o colors.background=ff0000 "
            "-o colors.foreground=ff0000 sleep 600");
        if (!wait_for_view("quorvel-red")) {
            startup_error_ = "foot did not show a window on sway";
            return;
        }
        session_->exec("xterm -class QuorvelBlue -T Blue -bg blue -fg blue -e sleep 600");
        if (!wait_for_view("QuorvelBlue")) {
            startup_error_ = "xterm did not show a window on sway's XWayland";
            return;
        }
        platform_ = make_platform(session_->socket_path(), GrabTier::Screencopy);
    }
    static void TearDownTestSuite() {
        platform_.reset();
        session_.reset();
        startup_error_.clear();
    }
    void SetUp() override {
        if (!startup_error_.empty())
            FAIL() << startup_error_;
    }

    static std::shared_ptr<WaylandPlatform> make_platform(std::string sway_socket,
                                                          std::optional<GrabTier> tier) {
        WaylandSetup setup;
        setup.sway_socket = std::move(sway_socket);
        setup.tier = tier;
        setup.own_window_shown = [] { return false; };
        return std::make_shared<WaylandPlatform>(std::move(setup));
    }

    static std::optional<wayland::SwayView> view(const std::string& app) {
        auto tree = wayland::SwayIpc(session_->socket_path()).tree();
        if (!tree.ok())
            return std::nullopt;
        for (const auto& v : tree.value().views) {
            if (v.app_name == app)
                return v;
        }
        return std::nullopt;
    }

    static bool wait_for_view(const std::string& app) {
        return XvfbSession::wait_until([&] { return view(app).has_value(); },
                                       std::chrono::seconds(60));
    }

    static void focus(const std::string& app) {
        const std::string criteria =
            app == "QuorvelBlue" ? "[class=QuorvelBlue]" : "[app_id=" + app + "]";
        session_->swaymsg("'" + criteria + " focus'");
        ASSERT_TRUE(XvfbSession::wait_until([&] {
            auto v = view(app);
            return v && v->focused;
        }));
        // Give the compositor a frame to draw the tree as it now is.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    static std::unique_ptr<SwaySession> session_;
    static std::shared_ptr<WaylandPlatform> platform_;
    static std::string startup_error_;
};

std::unique_ptr<SwaySession> NativeWaylandTest::session_;
std::shared_ptr<WaylandPlatform> NativeWaylandTest::platform_;
std::string NativeWaylandTest::startup_error_;

TEST_F(NativeWaylandTest, CapturesWhatIsOnScreenThroughScreencopy) {
    focus("QuorvelBlue");
    const FrontWindow front = find_front_window(*platform_);
    EXPECT_EQ(front.name, "QuorvelBlue");

    auto counting = std::make_shared<CountingPlatform>(platform_);
    SystemScreenshotCapture capture(none, counting);
    auto outcome = capture.capture(tracker_core::Uuid::new_v4());
    auto* captured = std::get_if<CaptureOutcome::Captured>(&outcome.value);
    ASSERT_NE(captured, nullptr);
    EXPECT_EQ(captured->capture.active_window_title, "Blue");
    EXPECT_EQ(counting->grabs, 1);

    // Below the budget, so unscaled: the Wayland client on the left, the X client on the
    // right.
    const Decoded full = decode(captured->capture.screenshot_webp);
    ASSERT_EQ(full.width, kWidth);
    ASSERT_EQ(full.height, kHeight);
    EXPECT_THAT(full.pixel(kWidth / 4, kHeight * 3 / 4), NearColour(255, 0, 0));
    EXPECT_THAT(full.pixel(kWidth * 3 / 4, kHeight * 3 / 4), NearColour(0, 0, 255));
    EXPECT_EQ(decode(captured->capture.thumbnail_webp).width, 320);
}

TEST_F(NativeWaylandTest, ExcludedFrontApplicationsAreWithheldWithoutAGrab) {
    struct Case {
        std::string front;
        Exclusions exclusions;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"QuorvelBlue", std::vector<std::string>{"Other", " quorvelblue "}, "QuorvelBlue"},
        {"quorvel-red", std::vector<std::string>{"QUORVEL-RED"}, "quorvel-red"},
        {"quorvel-red", std::nullopt, "an app we could not check"},
    };
    for (const auto& c : cases) {
        focus(c.front);
        auto counting = std::make_shared<CountingPlatform>(platform_);
        SystemScreenshotCapture capture([&] { return c.exclusions; }, counting);
        EXPECT_EQ(capture.capture(tracker_core::Uuid::new_v4()), CaptureOutcome::withheld(c.label))
            << c.front;
        EXPECT_EQ(counting->grabs, 0);
    }
}

// Where the compositor does not tell the front application (no sway IPC here), it is
// A never-capture window beside the front one is painted over from the tree's rectangle; the
// front window stays intact.
TEST_F(NativeWaylandTest, NeverCaptureWindowsBesideTheFrontOneArePaintedOver) {
    focus("quorvel-red");
    struct Case {
        std::vector<std::string> never_capture;
        bool redacted;
    };
    for (const Case& c : {Case{{}, false}, Case{{"QuorvelBlue"}, true}}) {
        SCOPED_TRACE(c.redacted ? "the blue xterm listed" : "nothing listed");
        auto counting = std::make_shared<CountingPlatform>(platform_);
        SystemScreenshotCapture capture([&] { return Exclusions{c.never_capture}; }, counting);
        auto outcome = capture.capture(tracker_core::Uuid::new_v4());
        auto* captured = std::get_if<CaptureOutcome::Captured>(&outcome.value);
        ASSERT_NE(captured, nullptr);
        EXPECT_EQ(captured->capture.redacted, c.redacted);
        EXPECT_EQ(captured->capture.active_window_title, "Red");
        app_test::keep_image(
            std::string("sway-never-capture-") + (c.redacted ? "listed" : "not-listed") + ".webp",
            captured->capture.screenshot_webp);
        const Decoded full = decode(captured->capture.screenshot_webp);
        EXPECT_THAT(full.pixel(kWidth / 4, kHeight * 3 / 4), NearColour(255, 0, 0));
        int blue = 0;
        for (int y = 0; y < full.height; ++y) {
            for (int x = 0; x < full.width; ++x) {
                const auto p = full.pixel(x, y);
                blue += p[0] < 40 && p[1] < 40 && p[2] > 215 ? 1 : 0;
            }
        }
        if (c.redacted) {
            EXPECT_THAT(full.pixel(kWidth * 3 / 4, kHeight * 3 / 4), NearColour(0, 0, 0));
            EXPECT_EQ(blue, 0);
        } else {
            EXPECT_THAT(full.pixel(kWidth * 3 / 4, kHeight * 3 / 4), NearColour(0, 0, 255));
            EXPECT_GT(blue, 1000);
        }
    }
}

// unknown: withheld while anything is excluded, the primary output otherwise.
TEST_F(NativeWaylandTest, UnknownFrontApplicationWithholdsOnlyWithExclusions) {
    auto unknown = make_platform("", GrabTier::Screencopy);
    EXPECT_FALSE(unknown->knows_front_app());
    EXPECT_EQ(unknown->front_app_pid(), std::nullopt);

    auto counting = std::make_shared<CountingPlatform>(unknown);
    SystemScreenshotCapture withholding(
        [] { return Exclusions{std::vector<std::string>{"Slack"}}; }, counting);
    EXPECT_EQ(withholding.capture(tracker_core::Uuid::new_v4()),
              CaptureOutcome::withheld("an app we could not identify"));
    EXPECT_EQ(counting->grabs, 0);

    SystemScreenshotCapture capturing(none, counting);
    auto outcome = capturing.capture(tracker_core::Uuid::new_v4());
    auto* captured = std::get_if<CaptureOutcome::Captured>(&outcome.value);
    ASSERT_NE(captured, nullptr);
    EXPECT_EQ(captured->capture.active_window_title, std::nullopt);
    EXPECT_THAT(decode(captured->capture.screenshot_webp).pixel(kWidth / 4, kHeight * 3 / 4),
                NearColour(255, 0, 0));
}

// With no way to tell where this app's windows are, a grab while one may be shown is
// refused instead of risking them in the proof.
TEST_F(NativeWaylandTest, OwnWindowOfUnknownPlaceRefusesTheGrab) {
    WaylandSetup setup;
    setup.tier = GrabTier::Screencopy;
    bool shown = true;
    setup.own_window_shown = [&shown] { return shown; };
    auto platform = std::make_shared<WaylandPlatform>(std::move(setup));
    SystemScreenshotCapture capture(none, platform);
    EXPECT_EQ(capture.capture(tracker_core::Uuid::new_v4()), CaptureOutcome::failed());
    shown = false;
    EXPECT_TRUE(std::holds_alternative<CaptureOutcome::Captured>(
        capture.capture(tracker_core::Uuid::new_v4()).value));
}

// Idle time from the compositor's idle protocol, through the last-input source and the
// idle rule the session engine uses: idle after the threshold without input, never while
// keys arrive.
TEST_F(NativeWaylandTest, IdleAfterTheThresholdWithoutInputNotWhileTyping) {
    ASSERT_EQ(platform_->idle_source(), "org_kde_kwin_idle");
    auto clock = std::make_shared<tracker_core::SystemClock>();
    SystemLastInputSource last_input(platform_, clock);
    const tracker_core::IdleWatcher watcher{std::chrono::seconds(3)};
    focus("quorvel-red");

    // Waits for the key to arrive (a loaded machine may start wtype late).
    session_->exec("wtype a");
    EXPECT_TRUE(XvfbSession::wait_until([&] {
        auto seconds = platform_->seconds_since_last_input();
        return seconds.ok() && seconds.value() < 1.0;
    }));
    EXPECT_FALSE(watcher.observe(last_input.last_input_at(), clock->now()));
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    auto idle = platform_->seconds_since_last_input();
    ASSERT_TRUE(idle.ok());
    EXPECT_GE(idle.value(), 3.0);
    EXPECT_TRUE(watcher.observe(last_input.last_input_at(), clock->now()));

    // Keys from a virtual keyboard, as a user typing, for longer than the threshold.
    int idle_while_typing = 0;
    for (int i = 0; i < 12; ++i) {
        session_->exec("wtype a");
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        if (i > 0 && watcher.observe(last_input.last_input_at(), clock->now()))
            ++idle_while_typing;
    }
    EXPECT_EQ(idle_while_typing, 0);
    auto typing = platform_->seconds_since_last_input();
    ASSERT_TRUE(typing.ok());
    EXPECT_LT(typing.value(), 1.0);
}

TEST_F(NativeWaylandTest, ScreenshotPortalTierDecodesThePortalsPicture) {
    DbusSession bus;
    const fs::path folder = fs::path(session_->runtime_dir()) / "portal-pictures";
    fs::create_directories(folder);
    bus.start_service({QUORVEL_PORTAL_STAND_IN, std::to_string(kWidth), std::to_string(kHeight),
                       folder.string()});

    // Chosen by itself: the portal is offered, so it comes before screencopy.
    auto platform = make_platform(session_->socket_path(), std::nullopt);
    ASSERT_EQ(platform->tier(), GrabTier::ScreenshotPortal);
    EXPECT_TRUE(check_permissions(*platform).screen_recording);
    focus("QuorvelBlue");

    SystemScreenshotCapture capture(none, platform);
    auto outcome = capture.capture(tracker_core::Uuid::new_v4());
    auto* captured = std::get_if<CaptureOutcome::Captured>(&outcome.value);
    ASSERT_NE(captured, nullptr);
    EXPECT_EQ(captured->capture.active_window_title, "Blue");
    const Decoded full = decode(captured->capture.screenshot_webp);
    ASSERT_EQ(full.width, kWidth);
    EXPECT_THAT(full.pixel(kWidth / 4, kHeight / 2), NearColour(0, 200, 0));
    EXPECT_THAT(full.pixel(kWidth * 3 / 4, kHeight / 2), NearColour(220, 0, 220));
    // The portal's file is read once and removed.
    EXPECT_TRUE(fs::is_empty(folder));
}

// Only the portal's own answer counts: a Response from another peer on the bus, naming
// some other file, is neither read nor removed.
TEST_F(NativeWaylandTest, AnswersFromAnotherPeerAreIgnored) {
    DbusSession bus;
    const fs::path folder = fs::path(session_->runtime_dir()) / "portal-impostor";
    fs::create_directories(folder);
    bus.start_service({QUORVEL_PORTAL_STAND_IN, "64", "64", folder.string(), "impostor"});
    wayland::ScreenshotPortal portal;
    auto picture = portal.grab();
    ASSERT_TRUE(picture.ok()) << picture.error();
    const auto& p = picture.value().pixels;
    EXPECT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), (std::array<int, 3>{0, 200, 0}));
    EXPECT_TRUE(fs::exists(folder / "impostor.png"));
}

TEST_F(NativeWaylandTest, RefusedOrMissingPortalFailsWithNoImage) {
    const fs::path folder = fs::path(session_->runtime_dir()) / "portal-refusals";
    fs::create_directories(folder);
    for (const std::string answer : {"refuse", "cancel"}) {
        DbusSession bus;
        bus.start_service({QUORVEL_PORTAL_STAND_IN, "64", "64", folder.string(), answer});
        auto platform = make_platform(session_->socket_path(), std::nullopt);
        ASSERT_EQ(platform->tier(), GrabTier::ScreenshotPortal);
        SystemScreenshotCapture capture(none, platform);
        EXPECT_EQ(capture.capture(tracker_core::Uuid::new_v4()), CaptureOutcome::failed())
            << answer;
        // The last refusal answers the permission check.
        EXPECT_FALSE(check_permissions(*platform).screen_recording) << answer;
        // The portal's own response code is in the cause.
        wayland::ScreenshotPortal portal;
        EXPECT_FALSE(portal.grab().ok()) << answer;
        const std::string code = answer == "refuse" ? "(response 2: " : "(response 1: ";
        EXPECT_NE(portal.last_refusal().value_or("").find(code), std::string::npos)
            << portal.last_refusal().value_or("none");
    }

    // No portal on the bus: forced onto it, the grab fails; chosen freely, screencopy.
    DbusSession empty;
    auto forced = make_platform(session_->socket_path(), GrabTier::ScreenshotPortal);
    EXPECT_FALSE(forced->can_grab());
    SystemScreenshotCapture capture(none, forced);
    EXPECT_EQ(capture.capture(tracker_core::Uuid::new_v4()), CaptureOutcome::failed());
    EXPECT_EQ(make_platform(session_->socket_path(), std::nullopt)->tier(), GrabTier::Screencopy);
}

// This app's window in front, tiled beside two others: the app the user was in before it
// decides (sway's focus history), not the leftmost window.
TEST_F(NativeWaylandTest, WithThisAppInFrontTheAppTheUserLeftDecides) {
    // A window of this very process on sway's XWayland, named and owned before it maps.
    const std::string display = session_->xwayland_display();
    ASSERT_FALSE(display.empty()) << "sway's XWayland would not let this process on";
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> conn(
        xcb_connect(display.c_str(), nullptr), &xcb_disconnect);
    ASSERT_EQ(xcb_connection_has_error(conn.get()), 0);
    xcb_connection_t* x = conn.get();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const xcb_window_t window = xcb_generate_id(x);
    const std::uint32_t white = screen->white_pixel;
    xcb_create_window(x, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 400, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                      &white);
    const auto atom = [x](const std::string& name) {
        const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(
                x, xcb_intern_atom(x, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
                nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    };
    const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL,
                        32, 1, &pid);
    const std::string wm_class("ours\0QuorvelOurs\0", 18);
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 4,
                        "Ours");
    xcb_map_window(x, window);
    xcb_flush(x);
    ASSERT_TRUE(XvfbSession::wait_until([&] {
        auto v = view("QuorvelOurs");
        return v && v->pid == static_cast<ProcessId>(getpid());
    }));

    struct Case {
        std::string left;
        std::string label;
    };
    // Red is the leftmost window, Blue the one beside it.
    for (const auto& c : {Case{"QuorvelBlue", "QuorvelBlue"}, Case{"quorvel-red", "quorvel-red"}}) {
        SCOPED_TRACE(c.left);
        focus(c.left);
        session_->swaymsg("'[class=QuorvelOurs] focus'");
        ASSERT_TRUE(XvfbSession::wait_until([&] {
            auto v = view("QuorvelOurs");
            return v && v->focused;
        }));
        EXPECT_EQ(find_front_window(*platform_).name, c.left);
        auto counting = std::make_shared<CountingPlatform>(platform_);
        SystemScreenshotCapture capture(
            [&] { return Exclusions{std::vector<std::string>{c.left}}; }, counting);
        EXPECT_EQ(capture.capture(tracker_core::Uuid::new_v4()), CaptureOutcome::withheld(c.label));
        EXPECT_EQ(counting->grabs, 0);
    }
    xcb_destroy_window(x, window);
    xcb_flush(x);
    ASSERT_TRUE(XvfbSession::wait_until([&] { return !view("QuorvelOurs").has_value(); }));
}

// This application's windows, where sway tells their places, are painted black in the
// picture unless their sharing choice leaves them capturable.
TEST_F(NativeWaylandTest, OwnWindowsAreMaskedWhereTheirPlaceIsKnown) {
    session_->exec("xterm -class QuorvelMine -T Mine -bg green -fg green -e sleep 600");
    ASSERT_TRUE(wait_for_view("QuorvelMine"));
    // Asked again every half second until it holds: sway lays a floating X client out anew
    // when the client asks for its own size, which on a loaded machine can come after the
    // first command.
    int polls = 0;
    ASSERT_TRUE(XvfbSession::wait_until(
        [&] {
            auto v = view("QuorvelMine");
            if (v && v->rect.x == 100 && v->rect.y == 100 && v->rect.width == 300)
                return true;
            if (polls++ % 10 == 0) {
                session_->swaymsg(
                    "'[class=QuorvelMine] floating enable, resize set 300 200, move position "
                    "100 100'");
            }
            return false;
        },
        std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto mine = view("QuorvelMine");
    ASSERT_TRUE(mine && mine->x11_window);

    NoWindowsShell shell;
    auto window = std::make_shared<BorrowedWindow>(*mine->x11_window);
    SystemScreenshotCapture capture(none, platform_);
    const auto pixel_inside = [&] {
        auto outcome = capture.capture(tracker_core::Uuid::new_v4());
        auto* captured = std::get_if<CaptureOutcome::Captured>(&outcome.value);
        EXPECT_NE(captured, nullptr);
        return captured ? decode(captured->capture.screenshot_webp).pixel(250, 200)
                        : std::array<int, 3>{-1, -1, -1};
    };

    apply_sharing(shell, window, true);
    auto windows = platform_->list_windows();
    ASSERT_TRUE(windows.ok());
    EXPECT_THAT(windows.value(),
                ::testing::Not(::testing::Contains(static_cast<WindowId>(mine->id))));
    EXPECT_THAT(pixel_inside(), NearColour(0, 0, 0));

    apply_sharing(shell, window, false);
    EXPECT_THAT(pixel_inside(), NearColour(0, 255, 0));
    session_->swaymsg("'[class=QuorvelMine] kill'");
}

// Two outputs, announced in one order and laid out in the other: HEADLESS-1 (announced
// first) is 1280x720 at scale 1 on the right; HEADLESS-2 is 1920x1080 at the fractional
// scale 1.5 (1280x720 logical) at the layout's origin. sway announces every wl_output at
// 0,0 and with the rounded-up integer scale 2.
class NativeWaylandOutputsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        unsetenv("SWAYSOCK");
        try {
            session_ = std::make_unique<SwaySession>(
                kWidth, kHeight,
                "output HEADLESS-1 position 1280 0\n"
                "output HEADLESS-2 resolution 1920x1080 position 0 0 scale 1.5 "
                "bg #000000 solid_color\n"
                "workspace 1 output HEADLESS-1\nworkspace 2 output HEADLESS-2\n"
                "assign [app_id=quorvel-right] workspace 1\n"
                "assign [app_id=quorvel-left] workspace 2\n"
                "assign [class=QuorvelMine] workspace 2\n");
        } catch (const std::exception& e) {
            startup_error_ = e.what();
            return;
        }
        session_->swaymsg("create_output");
        if (!XvfbSession::wait_until(
                [] {
                    auto tree = wayland::SwayIpc(session_->socket_path()).tree();
                    return tree.ok() && tree.value().outputs.size() == 2;
                },
                std::chrono::seconds(60))) {
            startup_error_ = "sway did not make a second output";
            return;
        }
        session_->exec(
            "foot --app-id=quorvel-right --title=Right -o colors.background=ff0000 "
            "-o colors.foreground=ff0000 sleep 600");
        session_->exec(
            "foot --app-id=quorvel-left --title=Left -o colors.background=0000ff "
            "-o colors.foreground=0000ff sleep 600");
        for (const auto& [app, output] :
             {std::pair<std::string, std::string>{"quorvel-right", "HEADLESS-1"},
              {"quorvel-left", "HEADLESS-2"}}) {
            if (!XvfbSession::wait_until(
                    [&] {
                        auto v = view(app);
                        return v && v->output == output;
                    },
                    std::chrono::seconds(60))) {
                startup_error_ = app + " did not show a window on " + output;
                return;
            }
        }
        platform_ = std::make_shared<WaylandPlatform>(
            WaylandSetup{{}, session_->socket_path(), GrabTier::Screencopy, [] { return false; }});
    }
    static void TearDownTestSuite() {
        platform_.reset();
        session_.reset();
        startup_error_.clear();
    }
    void SetUp() override {
        if (!startup_error_.empty())
            FAIL() << startup_error_;
    }

    static std::optional<wayland::SwayView> view(const std::string& app) {
        auto tree = wayland::SwayIpc(session_->socket_path()).tree();
        if (!tree.ok())
            return std::nullopt;
        for (const auto& v : tree.value().views) {
            if (v.app_name == app)
                return v;
        }
        return std::nullopt;
    }

    // The display of the wl_output of that name.
    static std::optional<DisplayId> display(const std::string& name) {
        for (const auto& o : wayland::probe_wayland().outputs) {
            if (o.name == name)
                return o.id;
        }
        return std::nullopt;
    }

    static void focus(const std::string& criteria, const std::string& app) {
        session_->swaymsg("'" + criteria + " focus'");
        ASSERT_TRUE(XvfbSession::wait_until([&] {
            auto v = view(app);
            return v && v->focused;
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    static std::unique_ptr<SwaySession> session_;
    static std::shared_ptr<WaylandPlatform> platform_;
    static std::string startup_error_;
};

std::unique_ptr<SwaySession> NativeWaylandOutputsTest::session_;
std::shared_ptr<WaylandPlatform> NativeWaylandOutputsTest::platform_;
std::string NativeWaylandOutputsTest::startup_error_;

// The red and blue of a grab's pixel, whichever its order.
std::array<int, 3> grab_pixel(const Grab& grab, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = grab.pixels.get() + (static_cast<std::size_t>(y) * grab.width + x) * 4;
    return grab.order == PixelOrder::rgba ? std::array<int, 3>{p[0], p[1], p[2]}
                                          : std::array<int, 3>{p[2], p[1], p[0]};
}

TEST_F(NativeWaylandOutputsTest, AFrontWindowOnTheSecondOutputGivesThatOutputAndItsTitle) {
    const auto first = display("HEADLESS-1");
    const auto second = display("HEADLESS-2");
    ASSERT_TRUE(first && second) << "the compositor names no wl_output";

    // The primary output is the one at the layout's origin, not the first announced.
    for (const auto& [output, primary] :
         {std::pair<DisplayId, bool>{*second, true}, {*first, false}}) {
        auto answer = platform_->is_primary(output);
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(answer.value(), primary) << output;
    }

    struct Case {
        std::string criteria;
        std::string app;
        DisplayId display;
        std::string title;
        int width;
        std::array<int, 3> colour;
    };
    // 1920x1080 is scaled to 1686x948 within the pixel budget; 1280x720 is not scaled.
    const std::vector<Case> cases = {
        {"[app_id=quorvel-left]", "quorvel-left", *second, "Left", 1686, {0, 0, 255}},
        {"[app_id=quorvel-right]", "quorvel-right", *first, "Right", 1280, {255, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app);
        focus(c.criteria, c.app);
        const FrontWindow front = find_front_window(*platform_);
        ASSERT_TRUE(front.window.has_value());
        auto on = platform_->display_of(*front.window);
        ASSERT_TRUE(on.ok()) << on.error();
        EXPECT_EQ(on.value(), c.display);

        SystemScreenshotCapture capture(none, platform_);
        auto outcome = capture.capture(tracker_core::Uuid::new_v4());
        auto* captured = std::get_if<CaptureOutcome::Captured>(&outcome.value);
        ASSERT_NE(captured, nullptr);
        EXPECT_EQ(captured->capture.active_window_title, c.title);
        const Decoded full = decode(captured->capture.screenshot_webp);
        EXPECT_EQ(full.width, c.width);
        EXPECT_THAT(full.pixel(full.width / 2, full.height * 3 / 4),
                    NearColour(c.colour[0], c.colour[1], c.colour[2]));
    }
}

// At scale 1.5 a window at 100,100 of 300x200 logical pixels covers 150..600 x 150..450 of
// the picture: all of it is masked, and the masking ends there.
TEST_F(NativeWaylandOutputsTest, OwnWindowsAreMaskedAtAFractionalScale) {
    const auto second = display("HEADLESS-2");
    ASSERT_TRUE(second.has_value()) << "the compositor names no wl_output";
    session_->exec("xterm -class QuorvelMine -T Mine -bg yellow -fg yellow -e sleep 600");
    int polls = 0;
    ASSERT_TRUE(XvfbSession::wait_until(
        [&] {
            auto v = view("QuorvelMine");
            if (v && v->output == "HEADLESS-2" && v->rect.x == 100 && v->rect.y == 100 &&
                v->rect.width == 300 && v->rect.height == 200)
                return true;
            if (v && polls++ % 10 == 0) {
                session_->swaymsg(
                    "'[class=QuorvelMine] floating enable, resize set 300 200, move position "
                    "100 100'");
            }
            return false;
        },
        std::chrono::seconds(60)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto mine = view("QuorvelMine");
    ASSERT_TRUE(mine && mine->x11_window);

    NoWindowsShell shell;
    auto window = std::make_shared<BorrowedWindow>(*mine->x11_window);
    apply_sharing(shell, window, true);
    auto grab = platform_->grab_display(*second);
    ASSERT_TRUE(grab.ok()) << grab.error();
    ASSERT_EQ(grab.value().width, 1920u);
    ASSERT_EQ(grab.value().height, 1080u);
    int readable = 0;
    for (std::uint32_t y = 152; y < 448; y += 4) {
        for (std::uint32_t x = 152; x < 598; x += 4) {
            if (grab_pixel(grab.value(), x, y) != std::array<int, 3>{0, 0, 0})
                ++readable;
        }
    }
    EXPECT_EQ(readable, 0) << "pixels of this app's window left in the picture";
    // Beside it, the window below shows.
    for (const auto& [x, y] :
         {std::pair<std::uint32_t, std::uint32_t>{140, 300}, {610, 300}, {300, 140}, {300, 460}}) {
        EXPECT_THAT(grab_pixel(grab.value(), x, y), NearColour(0, 0, 255)) << x << "," << y;
    }

    apply_sharing(shell, window, false);
    auto shown = platform_->grab_display(*second);
    ASSERT_TRUE(shown.ok()) << shown.error();
    EXPECT_THAT(grab_pixel(shown.value(), 300, 300), NearColour(255, 255, 0));
    session_->swaymsg("'[class=QuorvelMine] kill'");
}

}  // namespace
}  // namespace app_lib::native
