// The Debian package's program, unpacked into a temporary root with dpkg-deb -x and started
// on the e2e desktop: its version, its tray icon, the packaged desktop entry serving the
// URL scheme (a sign-in handed over through that entry's Exec line), the autostart entry
// pointing at it, and the update check leaving it to the package manager.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_app.hpp"
#include "local/autostart.hpp"

namespace e2e {
namespace {

// The one .deb the packaging fixture made.
fs::path built_package() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(QUORVEL_DEB_DIR)) {
        if (entry.path().extension() == ".deb")
            found.push_back(entry.path());
    }
    if (found.size() != 1)
        throw std::runtime_error("expected one .deb in " + std::string(QUORVEL_DEB_DIR));
    return found.front();
}

// The value of `key` in the [Desktop Entry] text, empty when absent.
std::string entry_value(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    }
    return {};
}

class PackagedApp : public DesktopApp {
  protected:
    void SetUp() override {
        DesktopApp::SetUp();
        unpacked_ = root() / "unpacked";
        ASSERT_TRUE(shell_test::run_command(
            {"dpkg-deb", "-x", built_package().string(), unpacked_.string()}));
        program_ = unpacked_ / "usr" / "bin" / "quorvel-app";
        packaged_entry_ = unpacked_ / "usr" / "share" / "applications" / "com.quorvel.app.desktop";
        ASSERT_TRUE(fs::exists(program_));
        use_program(program_);
        // As on an installed system: the package's share folder is searched for entries and
        // icons, and its bin folder is on the search path.
        ::setenv("XDG_DATA_DIRS", ((unpacked_ / "usr" / "share").string() + ":/usr/share").c_str(),
                 1);
        ::setenv("PATH", ((unpacked_ / "usr" / "bin").string() + ":" + std::getenv("PATH")).c_str(),
                 1);
    }

    fs::path unpacked_;
    fs::path program_;
    fs::path packaged_entry_;
};

TEST_F(PackagedApp, TheUnpackedCopyRunsWithThePackagedDesktopIntegration) {
    // --version, with no display at all.
    {
        const fs::path out = root() / "version.out";
        ASSERT_TRUE(shell_test::run_command(
            {"sh", "-c",
             "env -u DISPLAY '" + program_.string() + "' --version > '" + out.string() + "'"}));
        EXPECT_EQ(read_text(out), std::string("quorvel-app ") + QUORVEL_VERSION + "\n");
    }

    AppLaunch& app = launch();
    auto page = popover();
    EXPECT_EQ(page->invoke("app_version"), (json{{"ok", true}, {"value", QUORVEL_VERSION}}));

    // The tray icon is there: a left click on it shows the popover.
    click_tray_icon("1");
    EXPECT_TRUE(page->wait_until("document.visibilityState === 'visible'"));

    // The packaged entry serves the scheme; none is written into the user's data folder.
    const std::string served =
        "URL scheme handled by the desktop entry " + packaged_entry_.string();
    ASSERT_TRUE(eventually([&] { return read_text(app.log).find(served) != std::string::npos; }))
        << tail(app.log);
    EXPECT_FALSE(fs::exists(root() / "data" / "applications" / "com.quorvel.app.desktop"));
    EXPECT_NE(read_text(root() / "config" / "mimeapps.list")
                  .find("x-scheme-handler/com.quorvel.app=com.quorvel.app.desktop"),
              std::string::npos);
    // The log file gets the line too, within the second its writes are flushed in.
    EXPECT_TRUE(eventually(
        [&] { return read_text(log_dir() / "quorvel.log").find(served) != std::string::npos; },
        5s));

    // A sign-in finished the way the desktop does it: the packaged entry's Exec line with
    // the link in place of %u hands it to the running copy.
    const std::string exec = entry_value(read_text(packaged_entry_), "Exec");
    ASSERT_EQ(exec, "quorvel-app %u");
    ASSERT_TRUE(page->wait_visible("auth-idle"));
    page->click("signin-btn");
    ASSERT_TRUE(eventually([&] { return !opened_urls().empty(); }));
    const std::string callback = authorize_in_browser(opened_urls().back());
    const std::string command = exec.substr(0, exec.find(" %u")) + " '" + callback + "'";
    auto handoff = shell_test::Child::logged({"sh", "-c", command}, root() / "handoff.log");
    const auto handed = handoff.wait_for(20s);
    ASSERT_TRUE(handed.has_value()) << read_text(root() / "handoff.log");
    EXPECT_EQ(shell_test::exit_code_of(*handed), 0) << read_text(root() / "handoff.log");
    EXPECT_TRUE(page->wait_visible("signed-in", true, 30s)) << tail(app.log);

    // Launch at login starts the installed program.
    json settings = page->invoke("get_settings").value("value", json::object());
    ASSERT_TRUE(settings.is_object());
    settings["launch_at_login"] = true;
    ASSERT_EQ(page->invoke("save_settings", {{"settings", settings}}),
              (json{{"ok", true}, {"value", nullptr}}));
    const std::string autostart =
        read_text(root() / "config" / "autostart" / "com.quorvel.app.desktop");
    EXPECT_EQ(entry_value(autostart, "Exec"), app_lib::autostart::quote_exec_arg(program_.string()))
        << autostart;

    // Updates are the package manager's: the settings view's check says so, and nothing is
    // on offer for the popover.
    const std::string managed = "This copy of Quorvel is updated by your system's package manager.";
    EXPECT_EQ(page->invoke("check_for_update"), (json{{"ok", false}, {"error", managed}}));
    EXPECT_EQ(page->invoke("pending_update"), (json{{"ok", true}, {"value", nullptr}}));
    ASSERT_EQ(page->invoke("open_settings_window"), (json{{"ok", true}, {"value", nullptr}}));
    auto settings_view = view("qrc:/ui/settings.html");
    settings_view->click("check-update-btn");
    EXPECT_TRUE(settings_view->wait_until(
        "document.getElementById('update-status').textContent === " + js_string(managed)))
        << settings_view->text("update-status");
}

}  // namespace
}  // namespace e2e
