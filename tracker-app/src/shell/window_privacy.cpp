#include "shell/window_privacy.hpp"

#include <QPointer>

#include "shell/main_thread.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"

namespace app_lib {
namespace {

// The labels of every window the application may have.
constexpr const char* kWindowLabels[] = {"main", "settings", "screenshot-toast"};

class QtWindow final : public native::AppWindow {
  public:
    explicit QtWindow(shell::AppWindow& window) : window_(&window), label_(window.label()) {}

    std::string label() const override { return label_; }

    tracker_core::Result<std::uint64_t, std::string> native_handle() override {
        if (window_.isNull())
            return tracker_core::err(std::string("the window is gone"));
        return static_cast<std::uint64_t>(window_->winId());
    }

  private:
    QPointer<shell::AppWindow> window_;
    std::string label_;
};

}  // namespace

tracker_core::Status<std::string> WindowPrivacy::post_to_main_thread(std::function<void()> task) {
    shell::post_to_main(std::move(task));
    return tracker_core::ok_unit;
}

std::vector<std::shared_ptr<native::AppWindow>> WindowPrivacy::windows() {
    std::vector<std::shared_ptr<native::AppWindow>> out;
    for (const char* label : kWindowLabels) {
        if (auto* window = shell_.window(label))
            out.push_back(wrap(*window));
    }
    return out;
}

std::shared_ptr<native::AppWindow> WindowPrivacy::wrap(shell::AppWindow& window) {
    return std::make_shared<QtWindow>(window);
}

}  // namespace app_lib
