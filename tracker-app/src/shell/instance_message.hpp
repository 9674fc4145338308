#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tracker_core/result.hpp"

namespace app_lib::shell {

// The messages a later process sends to the running instance over its local socket.
//
// A message is a sequence of frames, each a 4-byte big-endian length and that many bytes of
// UTF-8 (one URL); an empty frame ends it. The instance answers one byte once it took the
// message.
inline constexpr std::size_t kMaxFrameBytes = 8192;
inline constexpr std::size_t kMaxUrlsPerMessage = 32;
inline constexpr char kMessageTaken = '\x06';

std::string encode_message(const std::vector<std::string>& urls);

struct DecodedMessage {
    std::vector<std::string> urls;
    bool complete = false;  // the end frame has arrived
};

// Decodes the bytes received so far. Fails when a frame is longer than kMaxFrameBytes or
// the message holds more than kMaxUrlsPerMessage URLs, however much of it has arrived.
tracker_core::Result<DecodedMessage, std::string> decode_message(std::string_view bytes);

}  // namespace app_lib::shell
