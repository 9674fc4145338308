#pragma once

// The whole product on a throw-away desktop: Xvfb + openbox + trayer, a seeded
// quorvel-devserver on a free port, and the real quorvel-app binary pointed at it, with its
// popover page driven over the web engine's DevTools port. Every process started here is
// stopped, and every file removed, when the fixture goes, whatever the test did.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "account/keychain_token_store.hpp"
#include "cdp_client.hpp"
#include "devserver_process.hpp"
#include "shell_desktop.hpp"

namespace e2e {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

inline const std::string kPopoverPage = "qrc:/ui/index.html";
inline const std::string kCallbackPrefix = "com.quorvel.app://auth/callback?";

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// Polls `condition` (a callable returning something testable as bool) until it holds or
// the time is up; whether it held.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 30s,
                std::chrono::milliseconds every = 100ms) {
    for (auto end = SteadyClock::now() + limit; SteadyClock::now() < end;
         std::this_thread::sleep_for(every)) {
        if (condition())
            return true;
    }
    return static_cast<bool>(condition());
}

// Seconds to add to the wall clock so that a ten-minute slot ends `lead` from now.
inline long clock_offset_for_slot_end_in(std::chrono::seconds lead) {
    const long now = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
    const long into_slot = now % 600;
    return ((600 - into_slot) - lead.count() + 1200) % 600;
}

// A JavaScript string literal holding `text`.
inline std::string js_string(const std::string& text) {
    return json(text).dump();
}

// The popover page of a running application, over one DevTools connection.
class PopoverPage {
  public:
    PopoverPage(int port, const std::string& websocket_path) : page_(port, websocket_path) {}

    json eval(const std::string& expression) { return page_.evaluate(expression); }

    // Calls an application command through the page's own bridge module:
    // {"ok": true, "value": result} or {"ok": false, "error": text}.
    json invoke(const std::string& command, const json& args = json::object()) {
        return eval(
            "(async () => { const bridge = await import('qrc:/ui/bridge.js');"
            " try { return { ok: true, value: await bridge.invoke(" +
            js_string(command) + ", " + args.dump() +
            ") }; } catch (error) { return { ok: false, error: String(error) }; } })()");
    }

    // Whether the element is on screen as far as the page is concerned: it and every
    // ancestor without the hidden attribute.
    bool visible(const std::string& id) {
        return eval("(() => { const e = document.getElementById(" + js_string(id) +
                    "); return !!e && e.closest('[hidden]') === null; })()") == true;
    }

    std::string text(const std::string& id) {
        const json value = eval("document.getElementById(" + js_string(id) + ")?.textContent");
        return value.is_string() ? value.get<std::string>() : std::string();
    }

    void click(const std::string& id) {
        if (eval("(() => { const e = document.getElementById(" + js_string(id) +
                 "); if (!e || e.disabled) return false; e.click(); return true; })()") != true) {
            throw std::runtime_error("cannot click #" + id + " (missing or disabled)");
        }
    }

    // Sets a form control's value and fires the event the page listens to.
    void set_value(const std::string& id, const std::string& value, const std::string& event) {
        eval("(() => { const e = document.getElementById(" + js_string(id) +
             "); e.value = " + js_string(value) + "; e.dispatchEvent(new Event(" +
             js_string(event) + ", { bubbles: true })); return e.value; })()");
    }

    // Waits until the expression is true in the page; evaluation errors count as false.
    bool wait_until(const std::string& expression, std::chrono::milliseconds limit = 20s) {
        return eventually(
            [&] {
                try {
                    return eval(expression) == true;
                } catch (const std::exception&) {
                    return false;
                }
            },
            limit);
    }

    bool wait_visible(const std::string& id, bool shown = true,
                      std::chrono::milliseconds limit = 20s) {
        return eventually(
            [&] {
                try {
                    return visible(id) == shown;
                } catch (const std::exception&) {
                    return false;
                }
            },
            limit);
    }

  private:
    shell_test::CdpPage page_;
};

// One launch of quorvel-app, its standard output and error in a log file.
struct AppLaunch {
    shell_test::Child process;
    fs::path log;
};

// Rows of the offline queue file that an application left behind (read-only access).
inline std::vector<json> queued_blocks(const fs::path& queue_file) {
    std::vector<json> rows;
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(queue_file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(raw);
        throw std::runtime_error("cannot open " + queue_file.string());
    }
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    // The running application may hold the file locked for a moment (a commit, a checkpoint,
    // the log's removal at its exit): wait for it rather than fail.
    sqlite3_busy_timeout(db.get(), 10000);
    sqlite3_stmt* stmt_raw = nullptr;
    const char* sql =
        "SELECT id, contract_id, memo, tracked_secs, screenshot_bytes IS NOT NULL "
        "FROM pending_blocks";
    if (sqlite3_prepare_v2(db.get(), sql, -1, &stmt_raw, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db.get()));
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(stmt_raw, &sqlite3_finalize);
    const auto text = [&](int column) {
        const auto* value = sqlite3_column_text(stmt.get(), column);
        return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
    };
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        rows.push_back({{"id", text(0)},
                        {"contract_id", text(1)},
                        {"memo", text(2)},
                        {"tracked_secs", sqlite3_column_int64(stmt.get(), 3)},
                        {"has_screenshot", sqlite3_column_int(stmt.get(), 4) != 0}});
    }
    // A read cut short must not pass for an empty or shorter queue.
    if (rc != SQLITE_DONE)
        throw std::runtime_error(sqlite3_errmsg(db.get()));
    return rows;
}

class DesktopApp : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quorvel-e2e-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        for (const char* dir : {"home", "data/applications", "config", "cache", "state", "runtime"})
            fs::create_directories(root_ / dir);
        fs::permissions(root_ / "runtime", fs::perms::owner_all);
        install_recording_browser();

        // Set rather than appended to the children's environment: the first definition of
        // a name wins, and these must win over what the test itself was started with. The
        // desktop's own programs get the private folders too.
        set_env({{"HOME", (root_ / "home").string()},
                 {"XDG_DATA_HOME", (root_ / "data").string()},
                 {"XDG_CONFIG_HOME", (root_ / "config").string()},
                 {"XDG_CACHE_HOME", (root_ / "cache").string()},
                 {"XDG_STATE_HOME", (root_ / "state").string()},
                 {"XDG_RUNTIME_DIR", (root_ / "runtime").string()}});
        desktop_ = std::make_unique<shell_test::TrayDesktop>(desktop_options(), with_tray());
        server_ = std::make_unique<quorvel_devserver_test::DevserverProcess>();
        devtools_port_ = shell_test::free_loopback_port();
        set_env({
            {"DISPLAY", desktop_->display()},
            {"QT_QPA_PLATFORM", "xcb"},
            {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu"},
            {"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(devtools_port_)},
            {"SUPABASE_URL", server_->base_url()},
            {"SUPABASE_PUBLISHABLE_KEY", server_->config().publishable_key},
            {"PORTAL_URL", server_->base_url()},
            {"BROWSER", (root_ / "browser.sh").string()},
        });
        // The secret store outlives one test when the executable runs several.
        app_lib::KeychainTokenStore("owner").clear();
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const auto& launch : launches_)
                std::cerr << "---- " << launch.log.filename() << "\n" << tail(launch.log);
        }
        launches_.clear();  // SIGTERM, SIGKILL after 5 s
        server_.reset();
        desktop_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // A scratch folder of this case, removed with it.
    const fs::path& scratch() const { return root_; }

    // The virtual screen the case runs on; a fixture for smaller or composited screens
    // overrides it.
    virtual shell_test::DesktopOptions desktop_options() const { return {}; }
    // Whether the desktop has a system tray; a fixture for a desktop without one overrides it.
    virtual bool with_tray() const { return true; }

    // Starts quorvel-app (the build's, or the one given to use_program) with `args`.
    AppLaunch& launch(const std::vector<std::string>& args = {}) {
        const fs::path log = root_ / ("app-" + std::to_string(launches_.size()) + ".log");
        std::vector<std::string> argv = {program_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        if (app_clock_offset_ != 0) {
            ::setenv("LD_PRELOAD", QUORVEL_FAKETIME_LIBRARY, 1);
            ::setenv("FAKETIME", ("+" + std::to_string(app_clock_offset_)).c_str(), 1);
            ::setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
        }
        launches_.push_back({shell_test::Child::logged(argv, log), log});
        if (app_clock_offset_ != 0) {
            ::unsetenv("LD_PRELOAD");
            ::unsetenv("FAKETIME");
            ::unsetenv("FAKETIME_DONT_FAKE_MONOTONIC");
        }
        return launches_.back();
    }

    // Later launches see a wall clock `seconds` ahead of the real one (libfaketime; this test
    // and the desktop keep the real one); 0 gives them the real clock again.
    void move_app_clock(long seconds) { app_clock_offset_ = seconds; }

    // The popover page of the running application, once it has loaded and its bridge
    // answers.
    std::unique_ptr<PopoverPage> popover() { return view(kPopoverPage); }

    // The page at `url` (the popover, "qrc:/ui/settings.html", …) of the running
    // application, once it has loaded and its bridge answers.
    std::unique_ptr<PopoverPage> view(const std::string& url) {
        const std::string path = page_target(url);
        std::unique_ptr<PopoverPage> page;
        const bool ready = eventually(
            [&] {
                try {
                    if (!page)
                        page = std::make_unique<PopoverPage>(devtools_port_, path);
                    return page->eval("document.readyState") == "complete" &&
                           page->invoke("app_version").value("ok", false);
                } catch (const std::exception&) {
                    page.reset();
                    return false;
                }
            },
            30s, 200ms);
        if (!ready)
            throw std::runtime_error("the page " + url + " never answered over its bridge");
        return page;
    }

    // The URLs the application handed to "the browser", in order.
    std::vector<std::string> opened_urls() const {
        std::vector<std::string> urls;
        std::istringstream lines(read_text(root_ / "opened-urls"));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty())
                urls.push_back(line);
        }
        return urls;
    }

    // What a browser does with the portal's sign-in page: loads it, submits its form, and
    // is sent on to the application's URL scheme. The callback URL.
    std::string authorize_in_browser(const std::string& authorize_url) {
        const std::string base = server_->base_url();
        if (authorize_url.rfind(base + "/portal/authorize?state=", 0) != 0)
            throw std::runtime_error("not a sign-in URL of this portal: " + authorize_url);
        auto client = server_->client();
        const std::string path = authorize_url.substr(base.size());
        const auto page = client.Get(path.c_str());
        if (!page || page->status != 200)
            throw std::runtime_error("the sign-in page did not load");
        const std::string state = authorize_url.substr(authorize_url.find("state=") + 6);
        if (page->body.find("name=\"state\" value=\"" + state + "\"") == std::string::npos)
            throw std::runtime_error("the sign-in form does not carry the state: " + page->body);
        const auto submitted =
            client.Post("/portal/authorize", "state=" + state, "application/x-www-form-urlencoded");
        if (!submitted || submitted->status != 303)
            throw std::runtime_error("the sign-in form was not answered with a redirect");
        return submitted->get_header_value("Location");
    }

    // Signs the popover in the way a user does: the sign-in button, the browser, and the
    // browser's launch of the application's URL, which the running instance receives.
    void sign_in(PopoverPage& page) {
        page.click("signin-btn");
        ASSERT_TRUE(eventually([&] { return !opened_urls().empty(); }))
            << "the sign-in URL never reached the browser; the popover's sign-in error: \""
            << page.text("auth-error")
            << "\", waiting for the browser: " << page.visible("auth-waiting");
        const std::string callback = authorize_in_browser(opened_urls().back());
        ASSERT_EQ(callback.rfind(kCallbackPrefix, 0), 0u) << callback;
        AppLaunch& handoff = launch({callback});
        const auto status = handoff.process.wait_for(20s);
        ASSERT_TRUE(status.has_value()) << "the second launch did not hand over and exit";
        EXPECT_EQ(shell_test::exit_code_of(*status), 0) << tail(handoff.log);
        ASSERT_TRUE(page.wait_visible("signed-in", true, 30s)) << "the popover never signed in";
    }

    // Picks a contract, types a memo, and starts, passing the first-capture attestation
    // when it is asked for.
    void start_tracking(PopoverPage& page, const std::string& contract_id,
                        const std::string& memo) {
        ASSERT_TRUE(
            page.wait_until("[...document.getElementById('contract-select').options]"
                            ".some(o => o.value === " +
                            js_string(contract_id) + ")"));
        page.set_value("contract-select", contract_id, "change");
        page.set_value("memo-input", memo, "input");
        page.click("start-stop-btn");
        ASSERT_TRUE(
            page.wait_until("!document.getElementById('attestation').hidden ||"
                            " !document.getElementById('tracking-banner').hidden"));
        if (page.visible("attestation")) {
            page.click("attestation-check");
            page.click("attestation-continue");
        }
        ASSERT_TRUE(page.wait_visible("tracking-banner")) << "tracking never started";
    }

    // Blocks stored on the backend for this contract with this memo.
    std::vector<json> stored_blocks(const std::string& contract_id, const std::string& memo) {
        std::vector<json> found;
        for (const auto& block : server_->admin_get("/__admin/time_blocks")) {
            if (block.value("contract_id", "") == contract_id && block.value("memo", "") == memo)
                found.push_back(block);
        }
        return found;
    }

    // The stored object at `path`, or null when there is none.
    json stored_object(const std::string& path) {
        for (const auto& object : server_->admin_get("/__admin/objects")) {
            if (object.value("path", "") == path)
                return object;
        }
        return nullptr;
    }

    // The tray icon's centre: trayer's panel window holds the one icon of this desktop.
    std::pair<std::string, std::string> tray_icon_centre() {
        const fs::path out = root_ / "panel-geometry";
        const std::string script =
            "xdotool search --classname '^panel$' getwindowgeometry --shell > " + out.string();
        std::optional<std::pair<int, int>> centre;
        eventually([&] {
            if (!shell_test::run_command({"sh", "-c", script}))
                return false;
            std::istringstream lines(read_text(out));
            int x = -1, y = -1, w = 0, h = 0;
            for (std::string line; std::getline(lines, line);) {
                const auto eq = line.find('=');
                if (eq == std::string::npos)
                    continue;
                const std::string key = line.substr(0, eq);
                const std::string value = line.substr(eq + 1);
                if (key == "X")
                    x = std::stoi(value);
                if (key == "Y")
                    y = std::stoi(value);
                if (key == "WIDTH")
                    w = std::stoi(value);
                if (key == "HEIGHT")
                    h = std::stoi(value);
            }
            if (x < 0 || w <= 1)
                return false;
            centre = {x + w / 2, y + h / 2};
            return true;
        });
        if (!centre)
            throw std::runtime_error("no tray panel on the desktop");
        return {std::to_string(centre->first), std::to_string(centre->second)};
    }

    // The _NET_WM_STATE lines (xprop's form) of the application's windows now on screen.
    std::string visible_window_states() {
        const fs::path out = root_ / "window-states";
        const std::string script =
            "for id in $(xdotool search --onlyvisible --classname '^quorvel-app$'); do "
            "xprop -id \"$id\" _NET_WM_STATE; done > " +
            out.string();
        if (!shell_test::run_command({"sh", "-c", script}))
            return {};
        return read_text(out);
    }

    // A click with `button` on the tray icon.
    void click_tray_icon(const std::string& button) {
        const auto [x, y] = tray_icon_centre();
        ASSERT_TRUE(shell_test::run_command({"xdotool", "mousemove", x, y, "click", button}));
    }

    // "Quit" from the tray icon's menu (a right click opens it; Quit is its last item), tried
    // again when the keys reached the menu before it was mapped. The exit status.
    std::optional<int> quit_from_tray_menu(AppLaunch& app) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            click_tray_icon("3");
            std::this_thread::sleep_for(700ms);
            shell_test::run_command({"xdotool", "key", "Up", "Return"});
            if (auto status = app.process.wait_for(15s))
                return status;
            shell_test::run_command({"xdotool", "key", "Escape"});
        }
        return std::nullopt;
    }

    fs::path queue_file() const { return root_ / "config" / "com.quorvel.app" / "queue.sqlite3"; }

    // The application's log file folder ($XDG_STATE_HOME/quorvel).
    fs::path log_dir() const { return root_ / "state" / "quorvel"; }

    // This test's own folder (home, XDG folders, logs), removed after it.
    const fs::path& root() const { return root_; }

    // Later launches start `program` instead of the build's quorvel-app.
    void use_program(fs::path program) { program_ = std::move(program); }

    static std::string tail(const fs::path& log, std::size_t bytes = 6000) {
        const std::string text = read_text(log);
        return text.size() <= bytes ? text : text.substr(text.size() - bytes);
    }

    quorvel_devserver_test::DevserverProcess& server() { return *server_; }

  private:
    static void set_env(const std::vector<std::pair<std::string, std::string>>& env) {
        for (const auto& [name, value] : env)
            ::setenv(name.c_str(), value.c_str(), 1);
    }

    // The desktop's web browser for these tests: it only writes down each URL it is given.
    void install_recording_browser() {
        const fs::path browser = root_ / "browser.sh";
        write_text(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" +
                                (root_ / "opened-urls").string() + "'\n");
        fs::permissions(browser, fs::perms::owner_all);
        write_text(
            root_ / "data" / "applications" / "e2e-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" + browser.string() +
                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
        write_text(root_ / "config" / "mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\n"
                   "x-scheme-handler/https=e2e-browser.desktop\n");
    }

    // The WebSocket path of the DevTools target that shows `url`.
    std::string page_target(const std::string& url) {
        std::string path;
        eventually(
            [&] {
                try {
                    for (const auto& t :
                         json::parse(shell_test::devtools_get(devtools_port_, "/json/list"))) {
                        const std::string socket = t.value("webSocketDebuggerUrl", "");
                        if (t.value("url", "") == url && !socket.empty()) {
                            path = socket.substr(socket.find("/devtools/"));
                            return true;
                        }
                    }
                } catch (const std::exception&) {
                }
                return false;
            },
            30s, 200ms);
        if (path.empty())
            throw std::runtime_error("no DevTools target shows " + url);
        return path;
    }

    fs::path root_;
    fs::path program_ = QUORVEL_APP;
    std::unique_ptr<shell_test::TrayDesktop> desktop_;
    std::unique_ptr<quorvel_devserver_test::DevserverProcess> server_;
    int devtools_port_ = 0;
    long app_clock_offset_ = 0;
    std::deque<AppLaunch> launches_;
};

}  // namespace e2e
