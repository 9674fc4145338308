// Screenshot mode and window sharing against a fake shell; the privacy-settings command.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "captured_log.hpp"
#include "native/linux/privacy_settings.hpp"
#include "native/screen_privacy.hpp"
#include "tracker_core/logging.hpp"

namespace app_lib::native {
namespace {

using ::testing::ElementsAre;

// Sends sharing changes through a fake window shell and then asks hidden_from_capture what became
// of each handle. A change waits in the shell's queue until the test calls run_main, so checks
// made before that see the old state. The mode and the hidden handles live outside the fixture,
// which is why teardown resets the mode and each test uses handle numbers of its own. The last
// test checks which desktop names lead to a privacy-settings command.
class FakeWindow final : public AppWindow {
  public:
    FakeWindow(std::string label, tracker_core::Result<std::uint64_t, std::string> handle)
        : label_(std::move(label)), handle_(std::move(handle)) {}
    std::string label() const override { return label_; }
    tracker_core::Result<std::uint64_t, std::string> native_handle() override { return handle_; }

  private:
    std::string label_;
    tracker_core::Result<std::uint64_t, std::string> handle_;
};

// Queues main-thread work until `run_main` is called, like an event loop would.
class FakeShell final : public WindowShell {
  public:
    std::vector<std::shared_ptr<AppWindow>> open;
    std::deque<std::function<void()>> queued;
    bool posting_fails = false;

    tracker_core::Status<std::string> post_to_main_thread(std::function<void()> task) override {
        if (posting_fails)
            return tracker_core::err(std::string("event loop gone"));
        queued.push_back(std::move(task));
        return tracker_core::ok_unit;
    }
    std::vector<std::shared_ptr<AppWindow>> windows() override { return open; }

    void run_main() {
        while (!queued.empty()) {
            // The task leaves the queue before it runs, so it may post further work, and the loop
            // runs that work in the same call.
            auto task = std::move(queued.front());
            queued.pop_front();
            task();
        }
    }
};

constexpr ProcessId kOwn = 100;

class NativeScreenPrivacy : public ::testing::Test {
  protected:
    // Screenshot mode outlives the test object: left on, it would make the next test start with
    // capturable windows. The fresh shell has no windows and accepts posts, whatever state the
    // test left its own in.
    void TearDown() override {
        FakeShell cleanup;
        set_screenshot_mode(cleanup, false);
    }
    FakeShell shell;
    app_test::CapturedLog log{"app_lib::native::screen_privacy"};
};

TEST_F(NativeScreenPrivacy, NewWindowsAreExcludedOnTheMainThreadOnly) {
    auto main = std::make_shared<FakeWindow>("main", 0x400001);
    exclude_from_screen_capture(shell, main);
    // Until the main thread runs, nothing has changed; an unregistered window of another
    // process is never hidden.
    EXPECT_FALSE(hidden_from_capture(0x400001, std::nullopt, kOwn));
    shell.run_main();
    EXPECT_TRUE(hidden_from_capture(0x400001, std::nullopt, kOwn));
    EXPECT_FALSE(hidden_from_capture(0x500001, 7, kOwn));
    // An unregistered window is still hidden when its process id equals the own one, here 100 and
    // 100, so it is covered before a sharing change has reached it.
    EXPECT_TRUE(hidden_from_capture(0x500002, kOwn, kOwn));
    EXPECT_THAT(log.lines(), ElementsAre("info window main sharing set to none (not capturable)"));
}

TEST_F(NativeScreenPrivacy, ToggledTwiceEveryWindowIsExcludedAgain) {
    auto main = std::make_shared<FakeWindow>("main", 0x410001);
    auto settings = std::make_shared<FakeWindow>("settings", 0x420001);
    shell.open = {main, settings};
    set_screenshot_mode(shell, true);
    shell.run_main();
    EXPECT_TRUE(screenshot_mode());
    EXPECT_FALSE(hidden_from_capture(0x410001, kOwn, kOwn));
    // This handle is not among the shell's windows. Its process id alone would hide it, and the
    // mode lifts that rule too.
    EXPECT_FALSE(hidden_from_capture(0x500003, kOwn, kOwn));
    set_screenshot_mode(shell, false);
    shell.run_main();
    EXPECT_FALSE(screenshot_mode());
    EXPECT_TRUE(hidden_from_capture(0x410001, kOwn, kOwn));
    // With no process id given, only the recorded handle can hide the window, which shows that the
    // second switch reached it.
    EXPECT_TRUE(hidden_from_capture(0x420001, std::nullopt, kOwn));
    EXPECT_THAT(
        log.lines(),
        ElementsAre("warning screenshot mode ON: this app's windows can now appear in screen "
                    "captures, including its own proof screenshots",
                    "info window main sharing set to readOnly (capturable)",
                    "info window settings sharing set to readOnly (capturable)",
                    "info screenshot mode off: windows excluded from screen capture again",
                    "info window main sharing set to none (not capturable)",
                    "info window settings sharing set to none (not capturable)"));
}

TEST_F(NativeScreenPrivacy, PresentationModeLeavesNewWindowsCapturable) {
    // Passing false leaves the mode off and logs nothing, as the exact list of lines below shows.
    apply_presentation_mode(false);
    EXPECT_FALSE(screenshot_mode());
    apply_presentation_mode(true);
    EXPECT_TRUE(screenshot_mode());
    exclude_from_screen_capture(shell, std::make_shared<FakeWindow>("toast", 0x430001));
    EXPECT_TRUE(shell.queued.empty());
    EXPECT_THAT(log.lines(),
                ElementsAre("warning presentation mode requested at launch: windows are capturable",
                            "warning screenshot mode: toast left capturable, so proof "
                            "screenshots may include it"));
}

TEST_F(NativeScreenPrivacy, FailuresAreLoggedAndChangeNothing) {
    // A handle can fail in two ways: an error result, or a successful result holding 0. Both stand
    // before the good window, so the test also shows that a failure does not stop the rest.
    shell.open = {std::make_shared<FakeWindow>("broken", tracker_core::err(std::string("no id"))),
                  std::make_shared<FakeWindow>("unmapped", 0),
                  std::make_shared<FakeWindow>("fine", 0x440001)};
    set_screenshot_mode(shell, false);
    shell.run_main();
    EXPECT_TRUE(hidden_from_capture(0x440001, std::nullopt, kOwn));
    shell.posting_fails = true;
    // Here false asks for the window to become capturable. The post fails, so the change never
    // runs and the window stays hidden.
    apply_sharing(shell, shell.open[2], false);
    EXPECT_TRUE(hidden_from_capture(0x440001, std::nullopt, kOwn));
    EXPECT_THAT(
        log.lines(),
        ElementsAre("info screenshot mode off: windows excluded from screen capture again",
                    "warning no NSWindow for broken: no id", "warning null NSWindow for unmapped",
                    "info window fine sharing set to none (not capturable)",
                    "warning could not dispatch the sharing change for fine: event loop "
                    "gone"));
}

// The desktop string is a colon-separated list and an entry must match whole: ubuntu:GNOME has the
// entry GNOME, while XGNOME:KDE merely contains the letters. Without a match the result is
// nullopt.
TEST(NativePermissions, PrivacyPaneOnlyForKnownDesktops) {
    const std::vector<std::string> gnome{"gnome-control-center", "privacy"};
    EXPECT_EQ(desktop::privacy_settings_command("GNOME"), gnome);
    EXPECT_EQ(desktop::privacy_settings_command("ubuntu:GNOME"), gnome);
    EXPECT_EQ(desktop::privacy_settings_command(""), std::nullopt);
    EXPECT_EQ(desktop::privacy_settings_command("openbox"), std::nullopt);
    EXPECT_EQ(desktop::privacy_settings_command("XGNOME:KDE"), std::nullopt);
}

}  // namespace
}  // namespace app_lib::native
