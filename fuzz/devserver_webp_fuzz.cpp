// Screenshot images sent for a summary (base64 of a WebP file): any bytes are described or
// refused with an HTTP error; the run's memory limit catches a header that asks for an
// image far larger than a screenshot.

#include <string>

#include "fuzz_check.hpp"
#include "image_summary.hpp"
#include "tracker_core/text.hpp"

namespace {

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const auto n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            out += kAlphabet[(n >> shift) & 0x3F];
    }
    if (i + 1 == bytes.size()) {
        const auto n = static_cast<unsigned char>(bytes[i]) << 16;
        out += {kAlphabet[(n >> 18) & 0x3F], kAlphabet[(n >> 12) & 0x3F], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const auto n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {kAlphabet[(n >> 18) & 0x3F], kAlphabet[(n >> 12) & 0x3F],
                kAlphabet[(n >> 6) & 0x3F], '='};
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = quorvel_fuzz::as_text(data, size);
    const auto described = devserver::describe_webp_base64(base64(bytes));
    if (described)
        FUZZ_CHECK(tracker_core::is_valid_utf8(*described));
    (void)devserver::describe_webp_base64(std::string(bytes));
    return 0;
}
