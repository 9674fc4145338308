#include "tracking/test_hooks.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace app_lib::test_hooks {
namespace {

std::optional<std::int64_t> whole_number(const char* text) {
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    std::int64_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [at, error] = std::from_chars(text, end, value);
    if (error != std::errc() || at != end)
        return std::nullopt;
    return value;
}

#ifdef QUORVEL_TEST_HOOKS
constexpr bool kEnabled = true;
#else
constexpr bool kEnabled = false;
#endif

const char* variable(const char* name) {
    return kEnabled ? std::getenv(name) : nullptr;
}

}  // namespace

tracker_core::Instant ScaledClock::now() {
    const tracker_core::Instant real = tracker_core::SystemClock().now();
    return anchor_ + (real - anchor_) * scale_;
}

std::optional<TimeScale> parse_time_scale(const char* scale, const char* anchor) {
    const auto factor = whole_number(scale);
    if (!factor || *factor < 1 || *factor > 1000)
        return std::nullopt;
    return TimeScale{*factor, whole_number(anchor)};
}

bool enabled() {
    return kEnabled;
}

std::shared_ptr<tracker_core::Clock> clock() {
    const auto scale =
        parse_time_scale(variable("QUORVEL_TEST_TIME_SCALE"), variable("QUORVEL_TEST_TIME_ANCHOR"));
    if (!scale || scale->scale == 1)
        return std::make_shared<tracker_core::SystemClock>();
    // One anchor for the whole process, so that every clock handed out agrees.
    static std::once_flag once;
    static tracker_core::Instant anchor;
    std::call_once(once, [&] {
        anchor = scale->anchor_seconds
                     ? tracker_core::Instant{std::chrono::seconds{*scale->anchor_seconds}}
                     : tracker_core::SystemClock().now();
    });
    return std::make_shared<ScaledClock>(anchor, scale->scale);
}

std::chrono::milliseconds tick_interval() {
    const auto ms = whole_number(variable("QUORVEL_TEST_TICK_MS"));
    if (!ms || *ms < 10 || *ms > 5000)
        return std::chrono::milliseconds{5000};
    return std::chrono::milliseconds{*ms};
}

}  // namespace app_lib::test_hooks
