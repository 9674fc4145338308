#include "native/wayland/sway_toast_rules.hpp"

#include <unistd.h>

#include <memory>

#include "tracker_core/logging.hpp"

namespace app_lib::native::wayland {

std::string toast_rules(ProcessId pid, std::int64_t x, std::int64_t y) {
    const std::string criteria = "[pid=" + std::to_string(pid) + " title=\"" + kToastTitles + "\"]";
    // The rule's commands are quoted: sway would otherwise split them off at the commas and
    // run them at once on the focused window.
    return "no_focus " + criteria + "; for_window " + criteria +
           " \"floating enable, sticky enable, border none, move absolute position " +
           std::to_string(x) + " " + std::to_string(y) + "\"";
}

Query<bool> SwayToastRules::place(std::int64_t x, std::int64_t y) {
    std::lock_guard lock(mutex_);
    if (placed_ == std::pair(x, y))
        return true;
    auto ran = ipc_.run(toast_rules(pid_, x, y));
    if (!ran.ok())
        return ran;
    placed_ = std::pair(x, y);
    return true;
}

std::function<void(std::int64_t, std::int64_t)> sway_toast_placer() {
    SwayIpc ipc;
    if (!ipc.available())
        return {};
    auto rules = std::make_shared<SwayToastRules>(ipc, static_cast<ProcessId>(getpid()));
    return [rules](std::int64_t x, std::int64_t y) {
        auto placed = rules->place(x, y);
        if (!placed.ok()) {
            tracker_core::logger("app_lib::native::wayland")
                ->warn("the toast may open where sway puts it and take the focus: {}",
                       placed.error());
        }
    };
}

}  // namespace app_lib::native::wayland
