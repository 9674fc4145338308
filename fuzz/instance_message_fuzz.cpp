// Bytes from another local process on the single-instance socket: decoding stays within its
// limits, and a complete message is exactly the encoding of the URLs it yields.

#include "fuzz_check.hpp"
#include "shell/instance_message.hpp"

namespace shell = app_lib::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = quorvel_fuzz::as_text(data, size);
    const auto message = shell::decode_message(bytes);
    if (!message)
        return 0;
    FUZZ_CHECK(message->urls.size() <= shell::kMaxUrlsPerMessage);
    for (const auto& url : message->urls)
        FUZZ_CHECK(url.size() <= shell::kMaxFrameBytes);
    const std::string encoded = shell::encode_message(message->urls);
    if (message->complete)
        FUZZ_CHECK(bytes.starts_with(encoded));
    const auto again = shell::decode_message(encoded);
    FUZZ_CHECK(again.ok() && again->complete && again->urls == message->urls);
    return 0;
}
