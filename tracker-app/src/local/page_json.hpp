#pragma once

#include <nlohmann/json.hpp>
#include <string>

// The JSON text a view's page receives for a command answer or an event payload.
namespace app_lib {

// Keys keep the order in which they were set. Text that is not UTF-8 (a window class, a file
// name, a message from a server) is sent with U+FFFD in place of each bad byte, so writing
// the text never fails on what the value holds.
std::string page_json(const nlohmann::ordered_json& value);
std::string page_json(const nlohmann::json& value);

}  // namespace app_lib
