// The application on a desktop without a system tray (Xvfb + openbox, no trayer): it says so
// in its log, shows the popover as an ordinary window the window manager frames, and a second
// launch brings it forward.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "desktop_app.hpp"

namespace e2e {
namespace {

class NoTrayDesktop : public DesktopApp {
  protected:
    bool with_tray() const override { return false; }

    // Whether the shell command succeeds on the test's display.
    static bool on_display(const std::string& command) {
        const char* display = std::getenv("DISPLAY");
        return shell_test::run_command({"sh", "-c", command},
                                       {std::string("DISPLAY=") + (display ? display : "")});
    }
};

constexpr const char* kVisiblePopover = "xdotool search --onlyvisible --name '^Quorvel App$'";

TEST_F(NoTrayDesktop, ThePopoverOpensAsAFramedWindowAndTheLogSaysWhy) {
    AppLaunch& app = launch();
    auto page = popover();
    EXPECT_TRUE(eventually([&] {
        return read_text(app.log).find(
                   "no system tray on this desktop; the popover opens as an "
                   "ordinary window") != std::string::npos;
    })) << tail(app.log);
    EXPECT_TRUE(eventually([&] {
        return on_display(kVisiblePopover + std::string(" >/dev/null"));
    })) << "the popover is not on screen";
    // openbox frames a decorated window: its frame extents are not all zero.
    EXPECT_TRUE(eventually([&] {
        return on_display(std::string("xprop -id \"$(") + kVisiblePopover +
                          " | head -n 1)\" _NET_FRAME_EXTENTS | grep -Eq '= [1-9]|, [1-9]'");
    })) << "the window manager does not frame the popover";

    // Put away, it comes forward again when the application is started a second time.
    EXPECT_EQ(page->invoke("hide_popover").value("ok", false), true);
    EXPECT_TRUE(eventually([&] {
        return !on_display(kVisiblePopover + std::string(" >/dev/null"));
    })) << "the popover did not hide";
    AppLaunch& again = launch();
    const auto status = again.process.wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "the second launch did not exit";
    EXPECT_EQ(shell_test::exit_code_of(*status), 0);
    EXPECT_TRUE(eventually([&] {
        return on_display(kVisiblePopover + std::string(" >/dev/null"));
    })) << "the second launch did not bring the popover forward";
}

// A tray that starts after the application (a panel that comes up late) gets its icon.
TEST_F(NoTrayDesktop, ATrayThatStartsLaterGetsTheIcon) {
    AppLaunch& app = launch();
    auto page = popover();
    ASSERT_TRUE(eventually([&] {
        return read_text(app.log).find("no system tray on this desktop") != std::string::npos;
    })) << tail(app.log);
    const char* display = std::getenv("DISPLAY");
    shell_test::Child tray({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                            "--height", "24", "--SetDockType", "true", "--SetPartialStrut", "true"},
                           {std::string("DISPLAY=") + (display ? display : "")});
    EXPECT_TRUE(eventually([&] {
        return read_text(app.log).find("a system tray appeared; showing the icon there") !=
               std::string::npos;
    })) << tail(app.log);
    // trayer's panel, sized to what it holds, is wider than a pixel once the icon is docked.
    EXPECT_NO_THROW(tray_icon_centre());
}

}  // namespace
}  // namespace e2e
