// Version texts from the release manifest and the build: parsing is strict and total, a
// parsed version is written back as the same text, and precedence is a consistent order.

#include "fuzz_check.hpp"
#include "updater/version.hpp"

namespace updater = app_lib::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [first, second] = quorvel_fuzz::split_at_nul(quorvel_fuzz::as_text(data, size));
    const auto a = updater::parse_version(first);
    const auto b = updater::parse_version(second);
    if (a) {
        FUZZ_CHECK(a->to_string() == first);
        const auto again = updater::parse_version(a->to_string());
        FUZZ_CHECK(again.ok() && updater::compare(*again, *a) == std::strong_ordering::equal);
        FUZZ_CHECK(!updater::is_newer(*a, *a));
    }
    if (a && b) {
        const auto ab = updater::compare(*a, *b);
        const auto ba = updater::compare(*b, *a);
        FUZZ_CHECK((ab == std::strong_ordering::less) == (ba == std::strong_ordering::greater));
        FUZZ_CHECK((ab == std::strong_ordering::equal) == (ba == std::strong_ordering::equal));
    }
    return 0;
}
