#include "local/page_json.hpp"

namespace app_lib {
namespace {

template <typename Json>
std::string dump_replacing(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string page_json(const nlohmann::ordered_json& value) {
    return dump_replacing(value);
}

std::string page_json(const nlohmann::json& value) {
    return dump_replacing(value);
}

}  // namespace app_lib
