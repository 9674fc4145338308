#pragma once
// A small validator for the parts of JSON Schema that docs/portal-openapi.json uses, so that
// a test can hold an answer to the document; shared by the portal's and the devserver's
// contract tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

namespace openapi_test {

class SchemaCheck {
  public:
    explicit SchemaCheck(const nlohmann::json& document) : document_(document) {}

    const nlohmann::json& resolve(const nlohmann::json& node) const {
        if (!node.is_object() || !node.contains("$ref"))
            return node;
        const std::string ref = node["$ref"];
        EXPECT_EQ(ref.rfind("#/", 0), 0u) << ref;
        return resolve(document_.at(nlohmann::json::json_pointer(ref.substr(1))));
    }

    // Empty when `value` matches; otherwise what does not, with its place.
    std::string mismatch(const nlohmann::json& schema_node, const nlohmann::json& value,
                         const std::string& where = "$") const {
        const nlohmann::json& schema = resolve(schema_node);
        if (schema.contains("type") && !has_type(value, schema["type"]))
            return where + " is not of type " + schema["type"].get<std::string>();
        if (schema.contains("enum") &&
            std::find(schema["enum"].begin(), schema["enum"].end(), value) == schema["enum"].end())
            return where + " is not one of " + schema["enum"].dump();
        if (value.is_string()) {
            const auto& text = value.get_ref<const std::string&>();
            if (schema.value("minLength", 0) > static_cast<int>(text.size()))
                return where + " is too short";
            if (schema.value("format", "") == "uuid" &&
                !std::regex_match(text, std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")))
                return where + " is not a UUID";
        }
        if (value.is_object())
            return object_mismatch(schema, value, where);
        if (value.is_array()) {
            if (schema.value("minItems", 0) > static_cast<int>(value.size()))
                return where + " has too few items";
            for (std::size_t i = 0; i < value.size() && schema.contains("items"); ++i) {
                auto inner =
                    mismatch(schema["items"], value[i], where + "[" + std::to_string(i) + "]");
                if (!inner.empty())
                    return inner;
            }
        }
        return {};
    }

  private:
    std::string object_mismatch(const nlohmann::json& schema, const nlohmann::json& value,
                                const std::string& where) const {
        const nlohmann::json required = schema.value("required", nlohmann::json::array());
        for (const auto& key : required) {
            if (!value.contains(key.get<std::string>()))
                return where + " lacks " + key.get<std::string>();
        }
        if (schema.contains("maxProperties") &&
            value.size() > schema["maxProperties"].get<std::size_t>())
            return where + " has too many members";
        const nlohmann::json properties = schema.value("properties", nlohmann::json::object());
        for (const auto& [key, sub] : properties.items()) {
            if (value.contains(key)) {
                auto inner = mismatch(sub, value[key], where + "." + key);
                if (!inner.empty())
                    return inner;
            }
        }
        return {};
    }

    static bool has_type(const nlohmann::json& value, const std::string& type) {
        if (type == "object")
            return value.is_object();
        if (type == "array")
            return value.is_array();
        if (type == "string")
            return value.is_string();
        if (type == "boolean")
            return value.is_boolean();
        if (type == "integer")
            return value.is_number_integer();
        if (type == "number")
            return value.is_number();
        return false;
    }

    const nlohmann::json& document_;
};

}  // namespace openapi_test
