#include "lib.hpp"

#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QPixmap>
#include <QSocketNotifier>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/config.hpp"
#include "account/keychain_token_store.hpp"
#include "backend/consent.hpp"
#include "backend/contracts.hpp"
#include "backend/screen_summary.hpp"
#include "local/command_line.hpp"
#include "local/data_dir.hpp"
#include "local/settings.hpp"
#include "native/last_input.hpp"
#include "native/linux/core_dumps.hpp"
#include "native/linux/working_set.hpp"
#include "native/permissions.hpp"
#include "native/running_apps.hpp"
#include "native/screen_privacy.hpp"
#include "native/screenshot.hpp"
#include "native/wayland/sway_toast_rules.hpp"
#include "native/window_system.hpp"
#include "native/x11/x11_compositing_watch.hpp"
#include "native/x11/x11_platform.hpp"
#include "shell/command_registry.hpp"
#include "shell/deep_links.hpp"
#include "shell/executor.hpp"
#include "shell/exit_control.hpp"
#include "shell/logging_setup.hpp"
#include "shell/popover.hpp"
#include "shell/run_shell.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray_icon.hpp"
#include "shell/version.hpp"
#include "shell/window.hpp"
#include "shell/window_commands.hpp"
#include "shell/window_privacy.hpp"
#include "state/app_handle.hpp"
#include "state/state.hpp"
#include "sync/auth_link.hpp"
#include "sync/sync_loop.hpp"
#include "toast/screenshot_toast.hpp"
#include "tracker_core/logging.hpp"
#include "tracking/commands.hpp"
#include "tracking/latest_capture_commands.hpp"
#include "tracking/test_hooks.hpp"
#include "updater/install.hpp"
#include "updater/wiring/updater_wiring.hpp"

namespace app_lib {
namespace {

using nlohmann::json;
using shell::CommandResult;

// Tells the pages whether a compositing manager draws their windows' transparent parts, at
// once and whenever the X server reports a change. Unknown (no X display) counts as
// composited.
void follow_compositing(shell::Shell& sh) {
    auto watch = std::make_shared<native::x11::CompositingWatch>();
    sh.set_composited(watch->running().value_or(true));
    if (watch->descriptor() < 0)
        return;
    auto* notifier = new QSocketNotifier(watch->descriptor(), QSocketNotifier::Read, sh.owner());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [&sh, watch, notifier] {
        if (watch->take_changes())
            sh.set_composited(watch->running().value_or(true));
        // A lost connection closes its descriptor: nothing more to wait for.
        if (watch->descriptor() < 0)
            notifier->setEnabled(false);
    });
}
using shell::Dispatch;

[[noreturn]] void fail_start(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
}

// The state of this process, from the environment and the per-user data directory.
SharedState make_app_state(const native::SystemPlatform& platform) {
    auto dir = data_dir::path();
    if (!dir)
        fail_start(dir.error());
    StateInputs inputs;
    inputs.supabase = config::resolve();
    inputs.data_dir = *dir;
    inputs.token_store = std::make_shared<KeychainTokenStore>("owner");
    inputs.last_input =
        std::make_shared<native::SystemLastInputSource>(platform.idle, test_hooks::clock());
    auto state = make_state(std::move(inputs));
    if (!state)
        fail_start(state.error());
    return *state;
}

// The desktop as the application logic sees it: events to the pages, the tray tint, toasts,
// the screen capture and the executor.
class QtAppHandle final : public AppHandle {
  public:
    QtAppHandle(shell::Shell& sh, screenshot_toast::ToastHost toast,
                std::shared_ptr<tracker_core::ScreenshotCapture> capture)
        : shell_(sh), toast_(std::move(toast)), capture_(std::move(capture)) {}

    void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
        shell_.emit_event(event, payload);
    }
    void set_tracking(bool tracking) override { shell::set_tracking(shell_, tracking); }
    void maybe_show_toast(const tracker_core::FinalizedBlock& block) override {
        screenshot_toast::maybe_show_toast(toast_, block);
    }
    void show_postponed(const std::string& app_label) override {
        screenshot_toast::show_postponed(toast_, app_label);
    }
    std::shared_ptr<tracker_core::ScreenshotCapture> screenshot_capture() override {
        return capture_;
    }
    void spawn(std::function<void()> task) override { shell_.executor().spawn(std::move(task)); }

  private:
    shell::Shell& shell_;
    screenshot_toast::ToastHost toast_;
    std::shared_ptr<tracker_core::ScreenshotCapture> capture_;
};

// A command that needs no arguments.
template <typename F>
shell::CommandHandler no_args(F f) {
    return [f = std::move(f)](const json&) { return CommandResult(f()); };
}

void register_settings_commands(shell::CommandRegistry& commands,
                                const std::shared_ptr<native::CapturePlatform>& platform,
                                bool front_app_known) {
    commands.add("get_settings", Dispatch::Sync, no_args([] { return settings::get_settings(); }));
    commands.add("save_settings", Dispatch::Sync,
                 [](const json& args) { return CommandResult(settings::save_settings(args)); });
    commands.add("exclusions_readable", Dispatch::Sync,
                 no_args([] { return CommandResult(settings::exclusions_readable()); }));
    commands.add("front_app_known", Dispatch::Sync,
                 no_args([front_app_known] { return CommandResult(json(front_app_known)); }));
    commands.add("list_running_apps", Dispatch::Sync, no_args([platform] {
                     return CommandResult(json(native::list_running_apps(*platform)));
                 }));
    commands.add("check_permissions", Dispatch::Sync, no_args([platform] {
                     return CommandResult(json(native::check_permissions(*platform)));
                 }));
    commands.add(
        "request_screen_recording_permission", Dispatch::Sync, no_args([platform] {
            return CommandResult(json(native::request_screen_recording_permission(*platform)));
        }));
    commands.add("open_screen_recording_pane", Dispatch::Sync, no_args([] {
                     native::open_screen_recording_pane();
                     return CommandResult(nlohmann::ordered_json(nullptr));
                 }));
}

void register_logic_commands(shell::CommandRegistry& commands, const SharedState& state,
                             AppHandle& app) {
    commands.add("start_tracking", Dispatch::Async,
                 [state, &app](const json& args) { return start_tracking(state, app, args); });
    commands.add("stop_tracking", Dispatch::Async,
                 no_args([state, &app] { return stop_tracking(state, app); }));
    commands.add("get_status", Dispatch::Async,
                 [state](const json& args) { return get_status(state, args); });

    commands.add("begin_browser_auth", Dispatch::Sync,
                 no_args([state] { return auth_link::begin_browser_auth(state); }));
    commands.add("cancel_browser_auth", Dispatch::Sync,
                 no_args([state] { return auth_link::cancel_browser_auth(state); }));
    commands.add("check_session", Dispatch::Sync,
                 no_args([state] { return auth_link::check_session(state); }));
    commands.add("sign_out", Dispatch::Async,
                 no_args([state] { return auth_link::sign_out(state); }));

    commands.add("list_contracts", Dispatch::Async,
                 no_args([state] { return list_contracts(state); }));
    commands.add("get_daily_report", Dispatch::Async,
                 no_args([state] { return get_daily_report(state); }));

    commands.add("get_latest_capture", Dispatch::Sync,
                 no_args([state] { return get_latest_capture(state); }));
    commands.add("delete_latest_capture", Dispatch::Async,
                 no_args([state] { return delete_latest_capture(state); }));

    commands.add("summarize_current_screen", Dispatch::Async, [state, &app](const json& args) {
        return summarize_current_screen(state, app, args);
    });
    commands.add("set_ai_summary_enabled", Dispatch::Async,
                 [state](const json& args) { return set_ai_summary_enabled(state, args); });
    commands.add("capture_attestation_needed", Dispatch::Async,
                 no_args([state] { return capture_attestation_needed(state); }));
    commands.add("record_capture_attestation", Dispatch::Async,
                 no_args([state] { return record_capture_attestation(state); }));
}

// Each opened sign-in link, as its own task: the path is logged, never the one-time hash.
shell::DeepLinkHandler sign_in_callback(const SharedState& state, AppHandle& app) {
    return [state, &app](std::string url) {
        tracker_core::logger("app_lib::shell::deep_links")
            ->info("deep link received: {}", url.substr(0, url.find_first_of("?#")));
        (void)auth_link::complete_browser_auth(state, app, url);
    };
}

// Where this run's backend and portal are: their addresses only, never a key, and without
// any user name, password, query or fragment an address might carry.
void log_backend(const config::SupabaseConfig& supabase, const std::string& portal_url) {
    tracker_core::logger("app_lib::config")
        ->info("backend {}, portal {}", config::address_only(supabase.url),
               config::address_only(portal_url));
}

// No core file of this process (it holds the token pair), from its first instruction on.
std::vector<std::string> opt_out_of_core_dumps() {
    return native::forbid_core_dumps(native::core_dump_opt_out_for_build(test_hooks::enabled()));
}

void log_core_dump_failures(const std::vector<std::string>& failures) {
    for (const std::string& failure : failures)
        tracker_core::logger("app_lib::core_dumps")->warn("{}", failure);
}

bool is_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// A display to show windows on: an X or Wayland one, or a toolkit platform chosen that needs
// neither (offscreen, as the tests run it).
bool has_graphical_session() {
    if (is_set("DISPLAY") || is_set("WAYLAND_DISPLAY"))
        return true;
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform == nullptr || *platform == '\0')
        return false;
    const std::string_view name(platform);
    return !name.starts_with("xcb") && !name.starts_with("wayland");
}

// The exit path waits at most its budget for a running quorvel. One whose last grab outlasts
// it (a screenshot portal that has not answered) still holds its thread: the process ends
// here, as the budget promises, instead of joining it. Whatever it had written is in the
// queue; its last block is lost, and the line says so.
void end_now_if_a_quorvel_outlasted_the_exit(const SharedState& state, int code) {
    std::shared_ptr<TrackingSlot> tracking;
    {
        auto held = state->lock();
        if (!held)
            return;
        tracking = (*held)->tracking;
    }
    const auto run = tracking->current();
    if (!run || run->finished())
        return;
    tracker_core::logger("app_lib")->error(
        "the quorvel was still settling its last block when the exit's time ran out; ending "
        "without it");
    tracker_core::flush_all_loggers();
    std::_Exit(code);
}

}  // namespace

int run(int argc, char** argv) {
    const std::vector<std::string> core_dump_failures = opt_out_of_core_dumps();
    // --help and --version answer without a display; an unknown option ends with the usage.
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    if (const int code = command_line::handle(command_line::parse(arguments), shell::app_version());
        code >= 0) {
        return code;
    }

    // A second launch with a sign-in link hands it to the running instance and ends.
    if (auto forwarded = shell::forward_to_running_instance(argc, argv))
        return *forwarded;

    // Without a window system the toolkit would abort; say what is missing instead.
    if (!has_graphical_session()) {
        std::fputs("quorvel-app: no graphical session (DISPLAY and WAYLAND_DISPLAY are unset)\n",
                   stderr);
        return 1;
    }

    // The log file exists before the first line, so the window system's choice is in it too.
    shell::init_logging();
    log_backend(config::resolve(), config::resolve_portal_url());
    log_core_dump_failures(core_dump_failures);

    const native::SystemPlatform& system = native::system_platform();
    // On a Wayland session the shell stays on XWayland, where it can place the popover
    // under the tray icon; proof never comes from there.
    if (system.system == native::WindowSystem::Wayland)
        setenv("QT_QPA_PLATFORM", "xcb", 0);
    const std::shared_ptr<native::CapturePlatform> platform = system.capture;
    const std::shared_ptr<native::x11::X11Platform> shell_windows = system.shell_windows;
    SharedState state = make_app_state(system);
    auto capture = std::make_shared<native::SystemScreenshotCapture>(
        [] { return settings::load_exclusions(); }, platform,
        [] { return settings::load_blur_screenshots(); });

    // Objects that live until the event loop has ended; the shell's hooks refer to them.
    std::unique_ptr<WindowPrivacy> privacy;
    std::unique_ptr<QtAppHandle> app;
    std::unique_ptr<sync_loop::SyncLoop> sync;
    std::shared_ptr<UpdaterService> updates;
    std::mutex restart_mutex;
    std::optional<std::string> restart_program;  // set when an installed update asks to restart

    const int code = shell::run_shell(argc, argv, [&](shell::ShellContext& context) {
        shell::Shell& sh = context.shell;
        privacy = std::make_unique<WindowPrivacy>(sh);
        WindowPrivacy* windows = privacy.get();

        screenshot_toast::ToastHost toast{&sh,
                                          [] { return native::screenshot_mode(); },
                                          [windows](shell::AppWindow& window) {
                                              native::apply_sharing(
                                                  *windows, WindowPrivacy::wrap(window), true);
                                          },
                                          {},
                                          {}};
        if (auto place = system.system == native::WindowSystem::Wayland
                             ? native::wayland::sway_toast_placer()
                             : nullptr) {
            toast.before_show = [place](screenshot_toast::ToastPosition at) { place(at.x, at.y); };
        }
        toast.last_withheld_label = [capture] { return capture->last_withheld_label(); };
        app = std::make_unique<QtAppHandle>(sh, std::move(toast), capture);

        // Update checks (45 s after launch, then every 6 hours); an installed update ends the
        // event loop normally, so a running quorvel is queued, and the new version is started.
        updates = start_updater(context.commands, *app, state, [&](std::string program) {
            {
                std::lock_guard lock(restart_mutex);
                restart_program = std::move(program);
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [] { QCoreApplication::quit(); },
                Qt::QueuedConnection);
        });

        // The sync loop runs for the life of the process, signed in or not.
        sync = sync_loop::spawn(state, *app);

        native::apply_presentation_mode(config::presentation_mode());
        sh.set_screenshot_mode(native::screenshot_mode());
        sh.set_screenshot_mode_hook(
            [windows](bool on) { native::set_screenshot_mode(*windows, on); });
        sh.set_window_created_hook([windows, shell_windows](shell::AppWindow& window) {
            // Qt's tool windows are only a hint to task bars; ask the window manager plainly.
            if (window.skips_taskbar()) {
                window.on_show = [shell_windows, w = &window] {
                    shell_windows->keep_off_taskbar(static_cast<native::WindowId>(w->winId()));
                };
            }
            // The toast applies its own sharing choice when it is shown.
            if (window.label() == "screenshot-toast")
                return;
            native::exclude_from_screen_capture(*windows, WindowPrivacy::wrap(window));
        });
        sh.set_frontmost_query([platform]() -> std::optional<bool> {
            const auto front = platform->front_app_pid();
            if (!front)
                return std::nullopt;
            return *front != platform->own_pid();
        });

        // The shell's windows are X11 windows (XWayland on a Wayland session).
        sh.set_native_placement(
            {[shell_windows](WId window) -> std::optional<shell::Point> {
                 auto at = shell_windows->window_origin(static_cast<native::WindowId>(window));
                 if (!at)
                     return std::nullopt;
                 return shell::Point{at->first, at->second};
             },
             [shell_windows](WId window, shell::Point at) {
                 shell_windows->move_window(static_cast<native::WindowId>(window), at.x, at.y);
             }});
        follow_compositing(sh);
        sh.set_memory_trim([] {
            const native::TrimResult trimmed = native::trim_working_set();
            tracker_core::logger("app_lib")->info(
                "no window shown: released {} kB of code and read-only data from {} mappings",
                trimmed.released_kb, trimmed.regions);
        });

        const QImage icon = shell::draw_app_icon();
        QApplication::setWindowIcon(QIcon(QPixmap::fromImage(icon)));
        shell::create_popover(sh);
        shell::start_deep_links(context, sign_in_callback(state, *app));
        auto* tray = new shell::TrayIcon(sh, icon, sh.owner());

        shell::register_window_commands(context.commands, sh, *tray,
                                        [] { return config::resolve_portal_url(); });
        register_settings_commands(context.commands, platform, system.front_app_known);
        register_logic_commands(context.commands, state, *app);

        // Quitting first queues the open block of a running quorvel and whatever the queue
        // refused earlier (retrying within the exit's budget), then ends the sync loop (what
        // it has not sent stays queued for the next launch) and the update checks.
        context.exit.set_shutdown_task([state, &sync, &updates] {
            const auto deadline = std::chrono::steady_clock::now() + kExitWriteBudget;
            (void)shutdown_tracking_from_state(state, StopReason::AppExit);
            write_unsaved_before_exit(state, deadline);
            if (sync)
                sync->stop();
            if (updates)
                updates->stop();
        });
    });
    sync.reset();
    updates.reset();
    std::optional<std::string> program;
    {
        std::lock_guard lock(restart_mutex);
        program = restart_program;
    }
    if (program) {
        tracker_core::logger("app_lib::updater")
            ->error("restart after the update failed: {}", updater::restart_into(*program, {}));
        tracker_core::flush_all_loggers();
        return 1;
    }
    end_now_if_a_quorvel_outlasted_the_exit(state, code);
    tracker_core::flush_all_loggers();
    return code;
}

}  // namespace app_lib
