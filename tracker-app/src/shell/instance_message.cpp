#include "shell/instance_message.hpp"

#include <cstdint>

namespace app_lib::shell {

using tracker_core::err;

std::string encode_message(const std::vector<std::string>& urls) {
    std::string bytes;
    auto frame = [&bytes](std::string_view payload) {
        const auto length = static_cast<std::uint32_t>(payload.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes += static_cast<char>((length >> shift) & 0xFFu);
        bytes += payload;
    };
    for (const auto& url : urls)
        frame(url);
    frame({});
    return bytes;
}

tracker_core::Result<DecodedMessage, std::string> decode_message(std::string_view bytes) {
    DecodedMessage message;
    while (bytes.size() >= 4) {
        std::uint32_t length = 0;
        for (std::size_t i = 0; i < 4; ++i)
            length = (length << 8) | static_cast<unsigned char>(bytes[i]);
        if (length > kMaxFrameBytes)
            return err("a URL longer than " + std::to_string(kMaxFrameBytes) + " bytes");
        if (length == 0) {
            message.complete = true;
            return message;
        }
        if (message.urls.size() == kMaxUrlsPerMessage)
            return err("more than " + std::to_string(kMaxUrlsPerMessage) + " URLs");
        if (bytes.size() - 4 < length)
            break;
        message.urls.emplace_back(bytes.substr(4, length));
        bytes.remove_prefix(4 + length);
    }
    return message;
}

}  // namespace app_lib::shell
