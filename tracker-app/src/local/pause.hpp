#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace app_lib {

// Waits for the given time; returns false when a stop was requested meanwhile. Loops take
// one so that their tests can script the waits instead of sleeping.
using Pause = std::function<bool(std::stop_token stop, std::chrono::milliseconds duration)>;

// A wait on the steady clock that a stop request ends at once.
bool interruptible_pause(std::stop_token stop, std::chrono::milliseconds duration);

}  // namespace app_lib
