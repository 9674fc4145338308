#pragma once

#include <string>

#include "http_util.hpp"

namespace devserver {

// The "image" of a summary request (standard Base64 of a WebP file) described from its
// pixels: size and dominant colours. There is no model behind this; the text says so.
HttpResult<std::string> describe_webp_base64(const std::string& base64);

}  // namespace devserver
