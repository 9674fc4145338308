// The shared text module over arbitrary bytes: percent-encoding round-trips, the strict and
// lossy decoders agree, and the lossy form is always text that JSON can carry.

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "tracker_core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = quorvel_fuzz::as_text(data, size);
    const std::string encoded = tracker_core::percent_encode(bytes);
    FUZZ_CHECK(tracker_core::percent_decode(encoded) == bytes);
    for (const char c : encoded) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~' ||
                           c == '%';
        FUZZ_CHECK(plain);
    }
    (void)tracker_core::percent_decode(bytes);

    const bool valid = tracker_core::is_valid_utf8(bytes);
    const auto strict = tracker_core::decode_utf8(bytes);
    FUZZ_CHECK(strict.has_value() == valid);
    const std::u32string lossy = tracker_core::decode_utf8_lossy(bytes);
    if (strict)
        FUZZ_CHECK(*strict == lossy);
    const std::string text = tracker_core::utf8_lossy(bytes);
    FUZZ_CHECK(tracker_core::is_valid_utf8(text));
    FUZZ_CHECK(valid == (text == bytes));
    // The lossy form is what names become before they are sent to a page as JSON.
    const std::string dumped = nlohmann::json(text).dump();
    FUZZ_CHECK(nlohmann::json::parse(dumped).get<std::string>() == text);
    return 0;
}
