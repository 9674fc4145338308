// The log file of the real application: after a browser sign-in, a renewal of the tokens and
// an upload, the file holds the run's lines and none of the secrets that passed through it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_app.hpp"

namespace e2e {
namespace {

using quorvel_devserver_test::kDemoPlainContract;

// The value of `name` in the query of `url`, empty when it has none.
std::string query_value(const std::string& url, const std::string& name) {
    const auto query = url.find('?');
    if (query == std::string::npos)
        return {};
    std::istringstream pairs(url.substr(query + 1));
    for (std::string pair; std::getline(pairs, pair, '&');) {
        if (pair.rfind(name + "=", 0) == 0)
            return pair.substr(name.size() + 1);
    }
    return {};
}

// Every log file in `dir` (the current one and the rotated ones), one after another.
std::string all_log_files(const fs::path& dir) {
    std::string text;
    for (const auto& entry : fs::directory_iterator(dir))
        text += read_text(entry.path());
    return text;
}

TEST_F(DesktopApp, ASignInATokenRenewalAndAnUploadLeaveNoSecretInTheLogFile) {
    // A minute into a slot, so that the stop closes the only block of the test.
    move_app_clock(clock_offset_for_slot_end_in(std::chrono::seconds(540)));
    AppLaunch& app = launch();
    auto page = popover();
    ASSERT_TRUE(page->wait_visible("auth-idle"));
    page->click("signin-btn");
    ASSERT_TRUE(eventually([&] { return !opened_urls().empty(); }));
    const std::string callback = authorize_in_browser(opened_urls().back());
    ASSERT_EQ(callback.rfind(kCallbackPrefix, 0), 0u) << callback;
    AppLaunch& handoff = launch({callback});
    ASSERT_TRUE(handoff.process.wait_for(20s).has_value());
    ASSERT_TRUE(page->wait_visible("signed-in", true, 30s));
    const auto first = app_lib::KeychainTokenStore("owner").load();
    ASSERT_TRUE(first.has_value());

    // The next backend call is refused with 401, so the upload renews the pair first.
    server().expire_access_tokens();
    const std::string memo = "Logged but not leaked";
    ASSERT_NO_FATAL_FAILURE(start_tracking(*page, kDemoPlainContract, memo));
    std::this_thread::sleep_for(6s);
    page->click("start-stop-btn");
    ASSERT_TRUE(eventually([&] { return stored_blocks(kDemoPlainContract, memo).size() == 1; }))
        << server().admin_get("/__admin/time_blocks").dump();
    const auto renewed = app_lib::KeychainTokenStore("owner").load();
    ASSERT_TRUE(renewed.has_value());
    ASSERT_NE(renewed->access_token, first->access_token) << "the pair was never renewed";

    page.reset();
    const auto status = quit_from_tray_menu(app);
    ASSERT_TRUE(status.has_value()) << "Quit did not end the application";

    // The folder and file are the owner's alone, and the run's lines are there.
    ASSERT_TRUE(fs::exists(log_dir() / "quorvel.log")) << tail(app.log);
    EXPECT_EQ(fs::status(log_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(log_dir() / "quorvel.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string logged = all_log_files(log_dir());
    for (const std::string line :
         {"[app_lib::shell::deep_links] [info] deep link received: "
          "com.quorvel.app://auth/callback\n",
          "[info] browser sign-in completed and the session was read back successfully\n",
          // The first lines of a run, written as it starts.
          "[app_lib::native::window_system] [info] window system: ",
          "[app_lib::config] [info] backend http://127.0.0.1:"}) {
        EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
    }

    // None of the secrets: the four tokens, the one-time hash, the sign-in state and the
    // whole query of the link. The standard output carries the same lines; it is checked too.
    const std::string query = callback.substr(callback.find('?') + 1);
    const std::vector<std::pair<std::string, std::string>> secrets = {
        {"first access token", first->access_token},
        {"first refresh token", first->refresh_token},
        {"renewed access token", renewed->access_token},
        {"renewed refresh token", renewed->refresh_token},
        {"token hash", query_value(callback, "token_hash")},
        {"sign-in state", query_value(callback, "state")},
        {"link query", query},
    };
    const std::string standard_output = read_text(app.log) + read_text(handoff.log);
    for (const auto& [name, secret] : secrets) {
        ASSERT_GE(secret.size(), 8u) << name << " is too short to search for: " << secret;
        EXPECT_EQ(logged.find(secret), std::string::npos) << name << " is in the log file";
        EXPECT_EQ(standard_output.find(secret), std::string::npos)
            << name << " is on standard output";
    }
}

}  // namespace
}  // namespace e2e
