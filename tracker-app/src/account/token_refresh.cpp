#include "account/token_refresh.hpp"

#include "tracker_core/portal.hpp"

namespace app_lib::token_refresh {
namespace {

using tracker_core::err;

// The renewal protocol around one request: `call` performs it with an access token and
// answers a Result whose error has is_status() and message().
template <typename Call>
auto with_refresh(const Backend& backend, Call call)
    -> tracker_core::Result<std::decay_t<decltype(call(std::string_view{}).value())>, std::string> {
    const auto stored = backend.store.load();
    if (!stored)
        return err(std::string(kNotSignedIn));
    auto first = call(stored->access_token);
    if (first)
        return std::move(first).value();
    if (!first.error().is_status(401))
        return err(first.error().message());

    auto renewed = tracker_core::refresh_and_save(backend.refresh_lock, backend.store,
                                                  stored->refresh_token, backend.client);
    if (!renewed)
        return err(renewed.error().message());
    auto second = call(renewed->access_token);
    if (!second)
        return err(second.error().message());
    return std::move(second).value();
}

}  // namespace

tracker_core::Result<nlohmann::json, std::string> select_rows_with_refresh(const Backend& backend,
                                                                           std::string_view table,
                                                                           std::string_view query) {
    return with_refresh(backend, [&](std::string_view token) {
        return backend.client.select_rows(table, query, token);
    });
}

tracker_core::Status<std::string> patch_row_with_refresh(const Backend& backend,
                                                         std::string_view table,
                                                         std::string_view query,
                                                         const nlohmann::ordered_json& body) {
    return with_refresh(backend, [&](std::string_view token) {
        return backend.client.patch_row(table, query, body, token);
    });
}

tracker_core::Status<std::string> delete_object_with_refresh(const Backend& backend,
                                                             std::string_view bucket,
                                                             std::string_view path) {
    return with_refresh(backend, [&](std::string_view token) {
        return backend.client.delete_object(bucket, path, token);
    });
}

tracker_core::Result<nlohmann::json, std::string> post_portal_json_with_refresh(
    const Backend& backend, const std::string& url, const nlohmann::ordered_json& body) {
    return with_refresh(backend, [&](std::string_view token) {
        return tracker_core::post_json_bearer(url, token, body);
    });
}

tracker_core::Result<nlohmann::json, std::string> patch_portal_json_with_refresh(
    const Backend& backend, const std::string& url, const nlohmann::ordered_json& body) {
    return with_refresh(backend, [&](std::string_view token) {
        return tracker_core::patch_json_bearer(url, token, body);
    });
}

}  // namespace app_lib::token_refresh
