#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tracker_core/result.hpp"
#include "tracker_core/uuid.hpp"

namespace app_lib::shell {

// Readers of one command argument. Each refuses a missing key or a value of the wrong kind
// with a plain text naming the argument, so a handler only ever sees good input.
template <typename T>
using ArgResult = tracker_core::Result<T, std::string>;

ArgResult<std::string> arg_string(const nlohmann::json& args, std::string_view key);
ArgResult<bool> arg_bool(const nlohmann::json& args, std::string_view key);
ArgResult<std::int64_t> arg_int(const nlohmann::json& args, std::string_view key);
ArgResult<tracker_core::Uuid> arg_uuid(const nlohmann::json& args, std::string_view key);

// A key that may be absent or null: nothing then; a present value must still be text.
ArgResult<std::optional<std::string>> arg_optional_string(const nlohmann::json& args,
                                                          std::string_view key);

}  // namespace app_lib::shell
