#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tracker_core/capture.hpp"
#include "tracker_core/model.hpp"

namespace app_lib {

// What the application logic needs of the desktop around it: events to the views, the tray
// tint, toasts, the screen capture and the background executor. The Qt shell implements it;
// tests use a recording fake. Every operation may be called from any thread.
class AppHandle {
  public:
    virtual ~AppHandle() = default;

    // Sends an event with a JSON payload (null for none) to every open view; the payload's
    // keys reach the page in the order they were set.
    virtual void emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;

    // Recolours the tray icon for tracking (true) or restores it (false).
    virtual void set_tracking(bool tracking) = 0;

    // The screenshot toast for a block just settled (it decides whether one is due).
    virtual void maybe_show_toast(const tracker_core::FinalizedBlock& block) = 0;

    // The toast saying a capture was put off because the given application was in front.
    virtual void show_postponed(const std::string& app_label) = 0;

    // The screen capture used for blocks and on-demand summaries.
    virtual std::shared_ptr<tracker_core::ScreenshotCapture> screenshot_capture() = 0;

    // Runs a detached task on the background executor.
    virtual void spawn(std::function<void()> task) = 0;
};

}  // namespace app_lib
