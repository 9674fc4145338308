// Front window, exclusion gate, display choice, running applications and the permission
// check against a fake window system.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "captured_log.hpp"
#include "native/capture_decision.hpp"
#include "native/permissions.hpp"
#include "native/running_apps.hpp"
#include "native/screenshot.hpp"
#include "tracker_core/logging.hpp"

// A scripted window system for the capture logic: windows that answer or fail each
// query (as a window that vanished mid-query would), displays and one grab.
namespace app_test {

using app_lib::native::DisplayId;
using app_lib::native::ListedWindow;
using app_lib::native::ProcessId;
using app_lib::native::Query;
using app_lib::native::RgbaImage;
using app_lib::native::WindowId;

template <typename T>
Query<T> query_error() {
    return tracker_core::err(std::string("gone"));
}

class FakeCapturePlatform final : public app_lib::native::CapturePlatform {
  public:
    struct Window {
        std::optional<bool> focused = false;  // nullopt: the query fails
        std::optional<std::string> name;
        std::optional<ProcessId> pid;
        std::optional<std::string> title;
        std::optional<DisplayId> display;
        bool desktop_component = false;
    };
    struct Display {
        std::optional<bool> primary;
    };

    std::optional<std::vector<WindowId>> order = std::vector<WindowId>{};  // nullopt: fails
    std::map<WindowId, Window> windows;
    std::vector<std::pair<DisplayId, Display>> displays;
    std::vector<ListedWindow> listed;
    std::optional<ProcessId> front_pid;
    ProcessId own = 100;
    RgbaImage image{4, 2, std::vector<std::uint8_t>(32, 200)};
    bool grab_fails = false;
    std::vector<DisplayId> grabbed;

    // Adds a window to the capture component's list, front to back.
    void add(WindowId id, Window w) {
        order->push_back(id);
        windows[id] = std::move(w);
    }

    Query<std::vector<WindowId>> list_windows() override {
        if (!order)
            return query_error<std::vector<WindowId>>();
        return *order;
    }
    Query<bool> is_focused(WindowId id) override { return field(id, &Window::focused); }
    Query<std::string> app_name(WindowId id) override { return field(id, &Window::name); }
    Query<ProcessId> process_id(WindowId id) override { return field(id, &Window::pid); }
    Query<std::string> title(WindowId id) override { return field(id, &Window::title); }
    Query<DisplayId> display_of(WindowId id) override { return field(id, &Window::display); }
    bool is_desktop_component(WindowId id) override {
        auto it = windows.find(id);
        return it != windows.end() && it->second.desktop_component;
    }

    Query<std::vector<DisplayId>> list_displays() override {
        std::vector<DisplayId> ids;
        for (const auto& d : displays)
            ids.push_back(d.first);
        return ids;
    }
    Query<bool> is_primary(DisplayId id) override {
        for (const auto& d : displays) {
            if (d.first == id && d.second.primary)
                return *d.second.primary;
        }
        return query_error<bool>();
    }
    Query<app_lib::native::Grab> grab_display(DisplayId id) override {
        grabbed.push_back(id);
        if (grab_fails)
            return query_error<app_lib::native::Grab>();
        return app_lib::native::grab_of(image);
    }
    bool can_grab() override { return !grab_fails; }
    std::optional<ProcessId> front_app_pid() override { return front_pid; }
    ProcessId own_pid() override { return own; }
    std::vector<ListedWindow> listed_windows() override { return listed; }

  private:
    template <typename T>
    Query<T> field(WindowId id, std::optional<T> Window::*member) {
        const auto it = windows.find(id);
        if (it == windows.end() || !(it->second.*member))
            return query_error<T>();
        return *(it->second.*member);
    }
};

}  // namespace app_test

namespace app_lib::native {
namespace {

using app_test::FakeCapturePlatform;
using tracker_core::CaptureOutcome;
using Window = FakeCapturePlatform::Window;

constexpr ProcessId kOwn = 100;
using Names = std::vector<std::string>;

Window win(std::optional<bool> focused, std::optional<std::string> name,
           std::optional<ProcessId> pid = std::nullopt,
           std::optional<std::string> title = std::nullopt,
           std::optional<DisplayId> display = std::nullopt) {
    return Window{focused, std::move(name), pid, std::move(title), display};
}

ListedWindow listed(WindowId id, ProcessId pid, std::string owner, double w = 800, double h = 600,
                    std::int32_t layer = 0, double alpha = 1.0) {
    return ListedWindow{std::move(owner), alpha, w, h, id, pid, layer};
}

// Two displays (the second primary) and an editor window of another process on the first.
std::shared_ptr<FakeCapturePlatform> desk() {
    auto p = std::make_shared<FakeCapturePlatform>();
    p->own = kOwn;
    p->displays = {{1, {false}}, {2, {true}}};
    return p;
}

CaptureOutcome run(const std::shared_ptr<FakeCapturePlatform>& platform, Exclusions exclusions) {
    SystemScreenshotCapture capture([exclusions] { return exclusions; }, platform);
    return capture.capture(tracker_core::Uuid::new_v4());
}

std::optional<std::string> captured_title(const CaptureOutcome& outcome) {
    const auto* captured = std::get_if<CaptureOutcome::Captured>(&outcome.value);
    EXPECT_NE(captured, nullptr);
    return captured ? captured->capture.active_window_title : std::nullopt;
}

TEST(NativeFrontWindow, FirstFocusedWindowOfTheList) {
    auto p = desk();
    p->add(10, win(std::nullopt, "Vanished"));  // its focus query fails: counts as no
    p->add(11, win(false, "Mail"));
    p->add(12, win(true, "Editor"));
    p->add(13, win(true, "Later"));
    const FrontWindow front = find_front_window(*p);
    EXPECT_EQ(front.window, 12u);
    EXPECT_EQ(front.name, "Editor");
    EXPECT_TRUE(front.known);
}

TEST(NativeFrontWindow, OwnPopoverInFrontTakesTheFirstQualifyingWindowBeneath) {
    auto p = desk();
    p->add(21, win(false, "Editor", 7, "notes.txt", 1));
    p->front_pid = kOwn;
    p->listed = {listed(1, kOwn, "Quorvel App"),     // this application
                 listed(2, 5, "Tiny", 10, 10),       // too small
                 listed(3, 6, "Dock", 800, 40, 20),  // not on layer 0
                 listed(4, 6, "Ghost", 800, 600, 0, 0.0),
                 listed(5, 5, "Narrow", 19.5, 600),
                 listed(21, 7, "Editor"),
                 listed(22, 8, "Below")};
    const FrontWindow front = find_front_window(*p);
    EXPECT_EQ(front.name, "Editor");
    EXPECT_EQ(front.window, 21u);
    // Its window supplies the display and the title.
    EXPECT_EQ(captured_title(run(p, std::vector<std::string>{"Below"})), "notes.txt");
    EXPECT_EQ(p->grabbed, std::vector<DisplayId>{1});
}

TEST(NativeFrontWindow, NothingQualifyingBeneathThisAppGivesNoName) {
    auto p = desk();
    p->front_pid = kOwn;
    p->listed = {listed(1, kOwn, "Quorvel App"), listed(2, 5, "Tiny", 10, 10)};
    EXPECT_EQ(find_front_window(*p).name, std::nullopt);
    EXPECT_EQ(run(p, Names{"Slack"}), CaptureOutcome::withheld("an app we could not identify"));
    EXPECT_EQ(captured_title(run(p, Names{})), std::nullopt);
    EXPECT_EQ(p->grabbed, std::vector<DisplayId>{2});
}

TEST(NativeFrontWindow, BeneathWindowUnknownToTheCaptureListKeepsOnlyTheName) {
    auto p = desk();
    p->front_pid = kOwn;
    p->listed = {listed(30, 9, "Unlisted")};
    const FrontWindow front = find_front_window(*p);
    EXPECT_EQ(front.name, "Unlisted");
    EXPECT_EQ(front.window, std::nullopt);
    EXPECT_EQ(run(p, std::vector<std::string>{"unlisted"}), CaptureOutcome::withheld("Unlisted"));
    // Not excluded: the primary display, no title.
    EXPECT_EQ(captured_title(run(p, std::vector<std::string>{"Other"})), std::nullopt);
    EXPECT_EQ(p->grabbed, std::vector<DisplayId>{2});
}

TEST(NativeFrontWindow, NoNameWhenAnotherProcessIsInFrontUnlisted) {
    auto p = desk();
    p->front_pid = 55;
    p->listed = {listed(30, 9, "Editor")};
    EXPECT_EQ(find_front_window(*p).name, std::nullopt);
    p->front_pid = std::nullopt;
    EXPECT_EQ(find_front_window(*p).name, std::nullopt);
}

TEST(NativeFrontWindow, OwnWindowInFrontGivesOwnNameAndNoTitle) {
    auto p = desk();
    p->add(40, win(true, "Quorvel App", kOwn, "Settings", 1));
    EXPECT_EQ(find_front_window(*p).name, "Quorvel App");
    EXPECT_EQ(captured_title(run(p, std::vector<std::string>{})), std::nullopt);
    EXPECT_EQ(p->grabbed, std::vector<DisplayId>{1});
}

struct GateCase {
    const char* what;
    Exclusions exclusions;
    std::optional<std::string> name;
    std::optional<std::string> label;  // nullopt: captured
};

class NativeExclusionGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(NativeExclusionGate, DecidesBeforeAnyGrab) {
    const GateCase& c = GetParam();
    auto p = desk();
    if (c.name)
        p->add(50, win(true, *c.name, 9, "doc", 1));
    const auto outcome = run(p, c.exclusions);
    if (c.label) {
        EXPECT_EQ(outcome, CaptureOutcome::withheld(*c.label)) << c.what;
        EXPECT_TRUE(p->grabbed.empty()) << c.what;
    } else {
        EXPECT_TRUE(std::holds_alternative<CaptureOutcome::Captured>(outcome.value)) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NativeExclusionGate,
    ::testing::Values(
        GateCase{"unknown list, named app", std::nullopt, "Editor", "an app we could not check"},
        GateCase{"unknown list, nothing in front", std::nullopt, std::nullopt,
                 "an app we could not check"},
        GateCase{"empty list, nothing in front", Names{}, std::nullopt, std::nullopt},
        GateCase{"trimmed entry, other case", Names{"  Slack \t"}, "SLACK", "SLACK"},
        GateCase{"label is the name as reported", Names{"slack"}, " slack ", " slack "},
        GateCase{"longer name", Names{"Slack"}, "Slack Beta", std::nullopt},
        GateCase{"non-ASCII capital not folded",
                 Names{"\xC3\x89"
                       "diteur"},
                 "\xC3\xA9"
                 "diteur",
                 std::nullopt},
        GateCase{"non-ASCII same bytes",
                 Names{"\xC3\x89"
                       "diteur"},
                 "\xC3\x89"
                 "DITEUR",
                 "\xC3\x89"
                 "DITEUR"},
        GateCase{"blank entries, nameless app", Names{" ", ""}, std::nullopt,
                 "an app we could not identify"},
        GateCase{"blank entries, spaces-only name", Names{" "}, "   ",
                 "an app we could not identify"},
        GateCase{"blank entries never match a name", Names{" ", ""}, "Editor", std::nullopt}));

TEST(NativeCapture, RemembersTheLatestWithheldLabelAcrossLaterCaptures) {
    auto p = desk();
    p->add(60, win(true, "Editor", 9, "doc", 1));
    Exclusions exclusions = Names{"Editor"};
    SystemScreenshotCapture capture([&exclusions] { return exclusions; }, p);
    EXPECT_EQ(capture.last_withheld_label(), std::nullopt);

    EXPECT_EQ(capture.capture(tracker_core::Uuid::new_v4()), CaptureOutcome::withheld("Editor"));
    EXPECT_EQ(capture.last_withheld_label(), "Editor");

    // A later capture that is taken keeps the reason of the refusal before it: a block closed
    // as withheld without a second attempt still has it.
    exclusions = Names{};
    EXPECT_TRUE(std::holds_alternative<CaptureOutcome::Captured>(
        capture.capture(tracker_core::Uuid::new_v4()).value));
    EXPECT_EQ(capture.last_withheld_label(), "Editor");

    exclusions = std::nullopt;
    EXPECT_EQ(capture.capture(tracker_core::Uuid::new_v4()),
              CaptureOutcome::withheld("an app we could not check"));
    EXPECT_EQ(capture.last_withheld_label(), "an app we could not check");
}

TEST(NativeCapture, DisplayFallsBackToThePrimaryAndFailuresAreFailed) {
    auto p = desk();
    p->add(60, win(true, "Editor", 9, "doc"));  // display unknown
    EXPECT_EQ(captured_title(run(p, Names{})), std::nullopt);
    EXPECT_EQ(p->grabbed, std::vector<DisplayId>{2});

    p->displays = {{1, {std::nullopt}}, {2, {false}}};  // error, then not primary
    EXPECT_EQ(run(p, Names{}), CaptureOutcome::failed());

    p->displays = {{2, {true}}};
    p->grab_fails = true;
    EXPECT_EQ(run(p, Names{}), CaptureOutcome::failed());
}

TEST(NativeCapture, TitleRules) {
    struct Case {
        std::optional<ProcessId> pid;
        std::optional<std::string> title;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {9, "  notes.txt ", "  notes.txt "},
        {9, " \t ", std::nullopt},
        {9, std::nullopt, std::nullopt},
        {std::nullopt, "asked anyway", "asked anyway"},
        {kOwn, "own window", std::nullopt},
        // Controls removed and cut to 512 bytes before anything stores it.
        {9, "Report\x1b[2J\a\r\n" + std::string(65536, 'x'),
         "Report[2J  " + std::string(512 - 11, 'x')},
        {9, "\x1b\a\x7f", std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = desk();
        p->add(70, win(true, "Editor", c.pid, c.title, 1));
        EXPECT_EQ(captured_title(run(p, Names{})), c.expected);
    }
}

// The blur setting is read at each capture and marks the capture it blurred.
TEST(NativeCapture, TheBlurSettingIsReadAtEachCapture) {
    auto p = desk();
    p->add(80, win(true, "Editor", 9, "doc", 1));
    bool blur = false;
    SystemScreenshotCapture capture([] { return Exclusions{Names{}}; }, p,
                                    [&blur] { return blur; });
    for (const bool on : {false, true, false}) {
        SCOPED_TRACE(on);
        blur = on;
        const auto outcome = capture.capture(tracker_core::Uuid::new_v4());
        const auto* captured = std::get_if<CaptureOutcome::Captured>(&outcome.value);
        ASSERT_NE(captured, nullptr);
        EXPECT_EQ(captured->capture.blurred, on);
        EXPECT_FALSE(captured->capture.redacted);
    }
}

TEST(NativeCapture, WindowListFailureCountsAsEmpty) {
    auto p = desk();
    p->order = std::nullopt;
    EXPECT_EQ(run(p, Names{"x"}), CaptureOutcome::withheld("an app we could not identify"));
    EXPECT_EQ(captured_title(run(p, Names{})), std::nullopt);
}

TEST(NativeRunningApps, SortedOnceTrimmedWithoutThisApp) {
    auto p = desk();
    p->add(1, win(false, "Zed"));
    p->add(2, win(false, "  Editor "));
    p->add(3, win(false, "Editor"));
    p->add(4, win(false, "   "));
    p->add(5, win(false, std::nullopt));  // its query fails
    p->add(6, win(false, "Quorvel App"));
    p->add(7, win(false, "editor"));
    p->add(8, win(false, "\xC3\x89tude"));
    // The desktop's own windows (a tray, a panel, the background) are not applications.
    auto tray = win(false, "trayer");
    tray.desktop_component = true;
    p->add(9, tray);
    EXPECT_EQ(list_running_apps(*p), (Names{"Editor", "Zed", "editor", "\xC3\x89tude"}));
    p->order = std::nullopt;
    EXPECT_TRUE(list_running_apps(*p).empty());
}

TEST(NativePermissions, ScreenRecordingIsWhetherAGrabIsPossible) {
    app_test::CapturedLog log{"app_lib::commands"};
    app_test::FakeCapturePlatform platform;
    EXPECT_TRUE(check_permissions(platform).screen_recording);
    EXPECT_TRUE(request_screen_recording_permission(platform));
    platform.grab_fails = true;
    EXPECT_EQ(nlohmann::json(check_permissions(platform)).dump(), R"({"screen_recording":false})");
    EXPECT_FALSE(request_screen_recording_permission(platform));
    EXPECT_THAT(log.lines(),
                ::testing::ElementsAre("info permission check: screen_recording=true",
                                       "info permission check: screen_recording=false"));
}

}  // namespace
}  // namespace app_lib::native
