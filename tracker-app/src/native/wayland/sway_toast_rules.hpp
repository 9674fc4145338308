#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "native/capture_platform.hpp"
#include "native/wayland/sway_ipc.hpp"

namespace app_lib::native::wayland {

// The window titles of the screenshot toast, as a sway criteria pattern.
inline constexpr const char* kToastTitles = "^Screenshot (taken|withheld|postponed)$";

// The sway commands that float this process's toast windows at x,y of sway's layout, on
// every workspace, and never give them the keyboard focus: sway would otherwise tile or
// centre the toast and focus it, so keys typed while it shows would be lost.
std::string toast_rules(ProcessId pid, std::int64_t x, std::int64_t y);

// Gives sway the toast rules before a toast is shown, again only when the toast's place
// changes (sway keeps every rule it is given). Safe to call from any thread.
class SwayToastRules {
  public:
    SwayToastRules(SwayIpc ipc, ProcessId pid) : ipc_(std::move(ipc)), pid_(pid) {}

    // Whether sway took the rules for that place (or already had them).
    Query<bool> place(std::int64_t x, std::int64_t y);

  private:
    SwayIpc ipc_;
    ProcessId pid_;
    std::mutex mutex_;
    std::optional<std::pair<std::int64_t, std::int64_t>> placed_;
};

// Where sway runs ($SWAYSOCK): places this process's toasts through SwayToastRules and logs
// what sway refuses; empty elsewhere.
std::function<void(std::int64_t x, std::int64_t y)> sway_toast_placer();

}  // namespace app_lib::native::wayland
