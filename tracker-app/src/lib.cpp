#include "lib.hpp"

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>

#include "config.hpp"
#include "data_dir.hpp"
#include "keychain_token_store.hpp"
#include "native/last_input.hpp"
#include "native/linux/x11_platform.hpp"
#include "native/permissions.hpp"
#include "native/running_apps.hpp"
#include "native/screen_privacy.hpp"
#include "settings.hpp"
#include "shell/command_registry.hpp"
#include "shell/popover.hpp"
#include "shell/run_shell.hpp"
#include "shell/shell.hpp"
#include "shell/tray_icon.hpp"
#include "shell/window.hpp"
#include "shell/window_commands.hpp"
#include "state.hpp"
#include "window_privacy.hpp"

namespace app_lib {
namespace {

using nlohmann::json;
using shell::CommandResult;
using shell::Dispatch;

[[noreturn]] void fail_start(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
}

// The state of this process, from the environment and the per-user data directory.
SharedState make_app_state(std::shared_ptr<native::x11::X11Platform> platform) {
    auto dir = data_dir::path();
    if (!dir)
        fail_start(dir.error());
    StateInputs inputs;
    inputs.supabase = config::resolve();
    inputs.data_dir = *dir;
    inputs.token_store = std::make_shared<KeychainTokenStore>("owner");
    inputs.last_input = std::make_shared<native::SystemLastInputSource>(
        platform, std::make_shared<tracker_core::SystemClock>());
    auto state = make_state(std::move(inputs));
    if (!state)
        fail_start(state.error());
    return *state;
}

// Settings, exclusions, running applications and the screen-recording permission.
void register_settings_commands(shell::CommandRegistry& commands,
                                std::shared_ptr<native::x11::X11Platform> platform) {
    commands.add("get_settings", Dispatch::Sync,
                 [](const json&) { return CommandResult(settings::get_settings()); });
    commands.add("save_settings", Dispatch::Sync,
                 [](const json& args) { return CommandResult(settings::save_settings(args)); });
    commands.add("exclusions_readable", Dispatch::Sync,
                 [](const json&) { return CommandResult(settings::exclusions_readable()); });
    commands.add("list_running_apps", Dispatch::Sync, [platform](const json&) {
        return CommandResult(json(native::list_running_apps(*platform)));
    });
    commands.add("check_permissions", Dispatch::Sync, [platform](const json&) {
        return CommandResult(json(native::check_permissions(*platform)));
    });
    commands.add("request_screen_recording_permission", Dispatch::Sync, [platform](const json&) {
        return CommandResult(json(native::request_screen_recording_permission(*platform)));
    });
    commands.add("open_screen_recording_pane", Dispatch::Sync, [](const json&) {
        native::open_screen_recording_pane();
        return CommandResult(json(nullptr));
    });
}

}  // namespace

int run(int argc, char** argv) {
    auto platform = native::x11::system_platform();
    SharedState state = make_app_state(platform);

    return shell::run_shell(argc, argv, [state, platform](shell::ShellContext& context) {
        shell::Shell& sh = context.shell;
        // Lives for the rest of the process: the shell's hooks below refer to it.
        static WindowPrivacy* privacy = new WindowPrivacy(sh);

        native::apply_presentation_mode(config::presentation_mode());
        sh.set_screenshot_mode(native::screenshot_mode());
        sh.set_screenshot_mode_hook([](bool on) { native::set_screenshot_mode(*privacy, on); });
        sh.set_window_created_hook([](shell::AppWindow& window) {
            native::exclude_from_screen_capture(*privacy, WindowPrivacy::wrap(window));
        });

        const QImage icon = shell::draw_app_icon();
        QApplication::setWindowIcon(QIcon(QPixmap::fromImage(icon)));
        shell::create_popover(sh);
        auto* tray = new shell::TrayIcon(sh, icon, sh.owner());
        shell::register_window_commands(context.commands, sh, *tray,
                                        [] { return config::resolve_portal_url(); });
        register_settings_commands(context.commands, platform);
    });
}

}  // namespace app_lib
