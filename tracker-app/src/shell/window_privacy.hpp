#pragma once

#include "native/screen_privacy.hpp"

namespace app_lib::shell {
class AppWindow;
class Shell;
}  // namespace app_lib::shell

namespace app_lib {

// Screen privacy's view of the Qt shell: the application's windows by label and the main
// thread. Lives as long as the shell.
class WindowPrivacy final : public native::WindowShell {
  public:
    explicit WindowPrivacy(shell::Shell& shell) : shell_(shell) {}

    tracker_core::Status<std::string> post_to_main_thread(std::function<void()> task) override;
    std::vector<std::shared_ptr<native::AppWindow>> windows() override;

    // The privacy handle of one shell window.
    static std::shared_ptr<native::AppWindow> wrap(shell::AppWindow& window);

  private:
    shell::Shell& shell_;
};

}  // namespace app_lib
