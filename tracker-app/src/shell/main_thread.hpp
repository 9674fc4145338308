#pragma once

#include <functional>

class QObject;

namespace app_lib::shell {

// Runs `work` on the main (Qt event loop) thread, later, from any thread. Work posted before
// the application object exists, or after it is gone, is dropped.
void post_to_main(std::function<void()> work);

// The same, dropped instead when `context` (a main-thread object) is gone by then.
void post_to_main(QObject* context, std::function<void()> work);

bool on_main_thread();

}  // namespace app_lib::shell
