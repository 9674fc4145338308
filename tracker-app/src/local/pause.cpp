#include "local/pause.hpp"

#include <condition_variable>
#include <mutex>

namespace app_lib {

bool interruptible_pause(std::stop_token stop, std::chrono::milliseconds duration) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    (void)woken.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace app_lib
