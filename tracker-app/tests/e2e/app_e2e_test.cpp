// The application binary end to end: tray icon and popover on a real X desktop, sign-in
// through the browser and the URL scheme, a tracked block with its screenshot reaching the
// backend, deleting it from the capture card, and a quit while tracking that leaves the
// block queued for the next launch.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "desktop_app.hpp"

namespace e2e {
namespace {

using quorvel_devserver_test::kDemoPlainContract;

// The "Max core file size" row of /proc/PID/limits: its soft and hard values ("0 0" when the
// process may write no core), or empty when the process is gone.
std::string core_size_limits(pid_t pid) {
    std::istringstream limits(read_text("/proc/" + std::to_string(pid) + "/limits"));
    const std::string row = "Max core file size";
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind(row, 0) != 0)
            continue;
        std::istringstream values(line.substr(row.size()));
        std::string soft, hard;
        values >> soft >> hard;
        return soft + " " + hard;
    }
    return "";
}

// The process and all its descendants (the web engine's helpers), the process first.
std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const fs::path tasks = "/proc/" + std::to_string(tree[i]) + "/task";
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(tasks, ec)) {
            std::istringstream children(read_text(task.path() / "children"));
            for (pid_t child = 0; children >> child;)
                tree.push_back(child);
        }
    }
    return tree;
}

bool is_webp(const std::string& bytes) {
    return bytes.size() > 12 && bytes.compare(0, 4, "RIFF") == 0 &&
           bytes.compare(8, 4, "WEBP") == 0;
}

TEST_F(DesktopApp, ThePopoverOpensFromTheTraySignedOut) {
    const AppLaunch& app = launch();
    auto page = popover();
    EXPECT_EQ(page->invoke("app_version"), (json{{"ok", true}, {"value", "0.1.0"}}));
    EXPECT_EQ(page->invoke("check_session"), (json{{"ok", true}, {"value", nullptr}}));
    ASSERT_TRUE(page->wait_visible("auth-idle"));
    EXPECT_TRUE(page->visible("signed-out"));
    EXPECT_FALSE(page->visible("signed-in"));
    EXPECT_FALSE(page->visible("auth-waiting"));
    EXPECT_EQ(page->eval("document.visibilityState"), "hidden");

    // A left click on the tray icon shows the popover, a second one hides it again.
    click_tray_icon("1");
    EXPECT_TRUE(page->wait_until("document.visibilityState === 'visible'"));
    // The window manager was asked to keep the popover out of task bars and pagers.
    EXPECT_TRUE(eventually([&] {
        const std::string states = visible_window_states();
        return states.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos &&
               states.find("_NET_WM_STATE_SKIP_PAGER") != std::string::npos;
    })) << visible_window_states();
    std::this_thread::sleep_for(300ms);
    click_tray_icon("1");
    EXPECT_TRUE(page->wait_until("document.visibilityState === 'hidden'"));

    // Another application taking the front (the window manager focuses a new xterm) hides it.
    std::this_thread::sleep_for(300ms);
    click_tray_icon("1");
    ASSERT_TRUE(page->wait_until("document.visibilityState === 'visible'"));
    {
        shell_test::Child other({"xterm", "-geometry", "40x5+10+300"});
        EXPECT_TRUE(page->wait_until("document.visibilityState === 'hidden'"));
    }

    // Focus moving to the application's own settings window keeps it open.
    std::this_thread::sleep_for(300ms);
    click_tray_icon("1");
    ASSERT_TRUE(page->wait_until("document.visibilityState === 'visible'"));
    // Only what is logged from here on counts: an earlier focus change may have logged the
    // same line.
    const std::size_t logged = read_text(app.log).size();
    EXPECT_EQ(page->invoke("open_settings_window"), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(eventually([&] {
        return read_text(app.log).find(
                   "focus lost but we are still frontmost (overlay); "
                   "popover kept open",
                   logged) != std::string::npos;
    })) << tail(app.log);
    EXPECT_EQ(page->eval("document.visibilityState"), "visible");
}

// The running application, and every helper process its web engine started, may write no
// core file: a core of the signed-in process would hold the token pair.
TEST_F(DesktopApp, TheApplicationAndItsHelpersMayWriteNoCoreFile) {
    const AppLaunch& app = launch();
    auto page = popover();
    ASSERT_TRUE(page->wait_visible("auth-idle"));
    const std::vector<pid_t> tree = process_tree(app.process.pid());
    EXPECT_GT(tree.size(), 1u) << "the web engine started no helper process";
    for (const pid_t pid : tree)
        EXPECT_EQ(core_size_limits(pid), "0 0") << "process " << pid;
}

// A configuration folder that cannot be created (a plain file stands where its parent should
// be, which stops root too) ends the start-up with the fixed text, before any window exists.
TEST_F(DesktopApp, AnUncreatableDataFolderEndsTheStartUpBeforeAnyWindow) {
    const fs::path blocker = fs::path(::testing::TempDir()) / "quorvel-e2e-not-a-folder";
    write_text(blocker, "a file, not a folder\n");
    ::setenv("XDG_CONFIG_HOME", (blocker / "config").c_str(), 1);
    AppLaunch& app = launch();
    const auto status = app.process.wait_for(30s);
    fs::remove(blocker);
    ASSERT_TRUE(status.has_value()) << "the application did not end";
    EXPECT_EQ(shell_test::exit_code_of(*status), 1);
    EXPECT_NE(read_text(app.log).find("failed to create app data dir"), std::string::npos)
        << tail(app.log);
    EXPECT_EQ(visible_window_states(), "");
}

TEST_F(DesktopApp, BrowserSignInReachesTheRunningAppThroughASecondLaunch) {
    launch();
    auto page = popover();
    ASSERT_TRUE(page->wait_visible("auth-idle"));
    page->click("signin-btn");
    ASSERT_TRUE(page->wait_visible("auth-waiting"));
    ASSERT_TRUE(eventually([&] { return !opened_urls().empty(); }));
    const std::string authorize = opened_urls().back();
    const std::string callback = authorize_in_browser(authorize);
    ASSERT_EQ(callback.rfind(kCallbackPrefix, 0), 0u) << callback;
    EXPECT_NE(callback.find("state=" + authorize.substr(authorize.find("state=") + 6)),
              std::string::npos)
        << callback;

    AppLaunch& handoff = launch({callback});
    const auto status = handoff.process.wait_for(20s);
    ASSERT_TRUE(status.has_value()) << "the second launch did not exit";
    EXPECT_EQ(shell_test::exit_code_of(*status), 0);

    ASSERT_TRUE(page->wait_visible("signed-in", true, 30s));
    EXPECT_FALSE(page->visible("signed-out"));
    EXPECT_EQ(page->invoke("check_session"), (json{{"ok", true}, {"value", "session"}}));
    // The pair is in the secret store, and this machine holds the account's device session.
    EXPECT_TRUE(app_lib::KeychainTokenStore("owner").load().has_value());
    EXPECT_GE(server().request_count("POST /api/tracker/session"), 1);
    // The demo account's three active contracts, nothing chosen yet.
    EXPECT_TRUE(
        page->wait_until("document.getElementById('contract-select').options.length === 4 &&"
                         " document.getElementById('contract-select').value === ''"))
        << page->eval(
                   "[...document.getElementById('contract-select').options]"
                   ".map(o => o.textContent)")
               .dump();
    EXPECT_TRUE(
        page->wait_until("document.getElementById('online-label').textContent"
                         " === 'Online'"));

    // The same callback a second time is refused: its state was used up.
    AppLaunch& replay = launch({callback});
    ASSERT_TRUE(replay.process.wait_for(20s).has_value());
    EXPECT_TRUE(
        page->wait_until("document.getElementById('auth-error').textContent ==="
                         " 'Authorization failed. Please try again.'"));
    EXPECT_TRUE(page->visible("signed-in"));
}

TEST_F(DesktopApp, ATrackedBlockArrivesWithItsScreenshotAndDeleteBothRemovesIt) {
    // A minute into a slot, so that the stop closes the only block of the test.
    move_app_clock(clock_offset_for_slot_end_in(std::chrono::seconds(540)));
    launch();
    auto page = popover();
    ASSERT_NO_FATAL_FAILURE(sign_in(*page));
    const std::string memo = "End-to-end block";
    ASSERT_NO_FATAL_FAILURE(start_tracking(*page, kDemoPlainContract, memo));
    EXPECT_EQ(page->text("start-stop-btn"), "End Quorvel");
    EXPECT_EQ(page->text("proof-line"), "Proof capture active");
    EXPECT_EQ(page->text("tracking-contract"), "Data migration — Harbor & Pine <Ltd>");

    std::this_thread::sleep_for(6s);  // at least one tick of the running quorvel
    page->click("start-stop-btn");
    ASSERT_TRUE(page->wait_visible("tracking-banner", false));
    EXPECT_EQ(page->text("start-stop-btn"), "Start a Quorvel");

    // The open slot was closed into one block, uploaded with both images.
    json block;
    ASSERT_TRUE(eventually([&] {
        const auto blocks = stored_blocks(kDemoPlainContract, memo);
        if (blocks.size() == 1)
            block = blocks.front();
        return blocks.size() == 1;
    })) << server().admin_get("/__admin/time_blocks").dump();
    EXPECT_GT(block.value("tracked_secs", 0), 0);
    EXPECT_LE(block.value("tracked_secs", 0), 600);
    EXPECT_EQ(block.value("screenshot_missing", true), false);
    EXPECT_TRUE(block["deleted_at"].is_null());
    const std::string screenshot = block.value("screenshot_path", "");
    const std::string thumbnail = block.value("thumbnail_path", "");
    ASSERT_FALSE(screenshot.empty());
    ASSERT_FALSE(thumbnail.empty());
    for (const auto& path : {screenshot, thumbnail}) {
        const auto bytes = server().object_bytes(path);
        ASSERT_TRUE(bytes.has_value()) << path;
        EXPECT_TRUE(is_webp(*bytes)) << path;
    }
    EXPECT_TRUE(queued_blocks(queue_file()).empty());

    // The portal's contracts page, signed in there as the same user, lists the block with
    // its thumbnail, and serves that thumbnail.
    {
        auto portal = server().client();
        const auto login = portal.Post("/portal/login", "", "application/x-www-form-urlencoded");
        ASSERT_TRUE(login && login->status == 303);
        const std::string set_cookie = login->get_header_value("Set-Cookie");
        const httplib::Headers cookie = {{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}};
        const auto contracts = portal.Get("/portal/contracts", cookie);
        ASSERT_TRUE(contracts && contracts->status == 200);
        EXPECT_NE(contracts->body.find(memo), std::string::npos);
        const std::string img = "/portal/objects/" + thumbnail;
        EXPECT_NE(contracts->body.find("src=\"" + img + "\""), std::string::npos);
        const auto image = portal.Get(img.c_str(), cookie);
        ASSERT_TRUE(image && image->status == 200);
        EXPECT_TRUE(is_webp(image->body));
    }

    // The capture card shows the thumbnail, decoded.
    ASSERT_TRUE(page->wait_visible("capture-card"));
    EXPECT_TRUE(page->wait_until(
        "document.getElementById('capture-thumb').src.startsWith('data:image/webp;base64,') &&"
        " document.getElementById('capture-thumb').naturalWidth > 0"));
    EXPECT_EQ(page->text("capture-time").rfind("Screenshot · ", 0), 0u);

    // "Delete both": the objects go, the row is marked deleted, the card stays empty.
    page->click("capture-delete-btn");
    ASSERT_TRUE(page->wait_visible("capture-confirm"));
    page->click("capture-delete-both");
    ASSERT_TRUE(page->wait_visible("capture-deleted-notice"));
    EXPECT_FALSE(page->visible("capture-confirm"));
    EXPECT_FALSE(page->visible("capture-card"));
    EXPECT_TRUE(stored_object(screenshot).is_null());
    EXPECT_TRUE(stored_object(thumbnail).is_null());
    const auto after = stored_blocks(kDemoPlainContract, memo);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(after.front()["deleted_at"].is_string()) << after.front().dump();
    EXPECT_EQ(page->invoke("get_latest_capture"), (json{{"ok", true}, {"value", nullptr}}));
}

TEST_F(DesktopApp, QuittingWhileTrackingQueuesTheBlockAndTheNextLaunchUploadsIt) {
    // The application's clock starts a minute into a slot, so no slot ends before the quit
    // (one would close a second block with the same memo).
    move_app_clock(clock_offset_for_slot_end_in(std::chrono::seconds(540)));
    AppLaunch& first = launch();
    auto page = popover();
    ASSERT_NO_FATAL_FAILURE(sign_in(*page));
    const std::string memo = "Queued at quit";
    ASSERT_NO_FATAL_FAILURE(start_tracking(*page, kDemoPlainContract, memo));
    std::this_thread::sleep_for(6s);

    // The backend refuses screenshots for now, so the block closed at quit cannot leave.
    server().add_fault({{"path_prefix", "/storage/v1/object/tracker-screenshots"},
                        {"method", "POST"},
                        {"status", 503},
                        {"times", 1000}});
    page.reset();
    const auto status = quit_from_tray_menu(first);
    ASSERT_TRUE(status.has_value()) << "Quit did not end the application";
    EXPECT_EQ(shell_test::exit_code_of(*status), 0);

    const auto queued = queued_blocks(queue_file());
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued.front()["contract_id"], kDemoPlainContract);
    EXPECT_EQ(queued.front()["memo"], memo);
    EXPECT_GT(queued.front()["tracked_secs"].get<std::int64_t>(), 0);
    EXPECT_EQ(queued.front()["has_screenshot"], true);
    EXPECT_TRUE(stored_blocks(kDemoPlainContract, memo).empty());

    // The next launch, signed in from the secret store, sends it once its sync loop runs.
    server().clear_faults();
    launch();
    auto next = popover();
    EXPECT_EQ(next->invoke("check_session"), (json{{"ok", true}, {"value", "session"}}));
    ASSERT_TRUE(eventually([&] { return stored_blocks(kDemoPlainContract, memo).size() == 1; }, 60s,
                           500ms));
    const json block = stored_blocks(kDemoPlainContract, memo).front();
    EXPECT_EQ(block["id"], queued.front()["id"]);
    EXPECT_TRUE(server().object_bytes(block.value("screenshot_path", "")).has_value());
    EXPECT_TRUE(eventually([&] { return queued_blocks(queue_file()).empty(); }, 10s));
}

}  // namespace
}  // namespace e2e
