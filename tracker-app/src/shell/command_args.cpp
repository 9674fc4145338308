#include "shell/command_args.hpp"

namespace app_lib::shell {
namespace {

using nlohmann::json;

std::string quoted(std::string_view key) {
    return "\"" + std::string(key) + "\"";
}

ArgResult<const json*> lookup(const json& args, std::string_view key) {
    if (!args.is_object())
        return tracker_core::err(std::string("command arguments must be an object"));
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) {
        return tracker_core::err("missing argument " + quoted(key));
    }
    return &*it;
}

std::string wrong_kind(std::string_view key, std::string_view kind) {
    return "argument " + quoted(key) + " must be " + std::string(kind);
}

}  // namespace

ArgResult<std::string> arg_string(const json& args, std::string_view key) {
    QUORVEL_TRY(value, lookup(args, key));
    if (!value->is_string())
        return tracker_core::err(wrong_kind(key, "text"));
    return value->get<std::string>();
}

ArgResult<bool> arg_bool(const json& args, std::string_view key) {
    QUORVEL_TRY(value, lookup(args, key));
    if (!value->is_boolean())
        return tracker_core::err(wrong_kind(key, "true or false"));
    return value->get<bool>();
}

ArgResult<std::int64_t> arg_int(const json& args, std::string_view key) {
    QUORVEL_TRY(value, lookup(args, key));
    if (!value->is_number_integer())
        return tracker_core::err(wrong_kind(key, "an integer"));
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return tracker_core::err(wrong_kind(key, "an integer"));
    }
    return value->get<std::int64_t>();
}

ArgResult<tracker_core::Uuid> arg_uuid(const json& args, std::string_view key) {
    QUORVEL_TRY(text, arg_string(args, key));
    auto parsed = tracker_core::Uuid::parse(text);
    if (!parsed) {
        return tracker_core::err("argument " + quoted(key) +
                                 " is not a valid UUID: " + parsed.error());
    }
    return parsed.value();
}

ArgResult<std::optional<std::string>> arg_optional_string(const json& args, std::string_view key) {
    auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end() || it->is_null())
        return std::optional<std::string>{};
    if (!it->is_string())
        return tracker_core::err(wrong_kind(key, "text"));
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace app_lib::shell
