/*
 * Takes requests apart for the handlers and writes their results as JSON answers. A missing or
 * malformed token or body comes back as an empty optional or an error value, not as an exception,
 * and send_error passes whichever error form applies on to send_json. Nothing is kept between
 * calls.
 */
#include "http_util.hpp"

#include <chrono>

#include "tracker_core/text.hpp"

namespace devserver {

void send_error(httplib::Response& res, const HttpError& error) {
    if (!error.body.is_null()) {
        send_json(res, error.status, error.body);
        return;
    }
    send_json(res, error.status, {{"code", error.code}, {"message", error.message}});
}

void send_json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    // Strings in the body must be valid UTF-8, since dump throws on anything else.
    res.set_content(body.dump(), "application/json");
}

// ordered_json keeps keys in the order of insertion, while the type send_json takes sorts them by
// name.
void send_ordered(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

std::optional<std::string> bearer_token(const httplib::Request& req) {
    if (!req.has_header("Authorization"))
        return std::nullopt;
    const std::string value = req.get_header_value("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    // The scheme must match in case and spacing. A header with nothing after the prefix is refused
    // too, so a returned token is never empty.
    if (value.size() <= prefix.size() || value.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    return value.substr(prefix.size());
}

HttpResult<nlohmann::json> parse_json_body(const httplib::Request& req) {
    // The last argument turns exceptions off, so bad input yields a discarded value instead.
    auto parsed = nlohmann::json::parse(req.body, nullptr, false);
    if (parsed.is_discarded())
        return http_error(400, "bad_json", "the request body is not JSON");
    return parsed;
}

httplib::Params query_params(const std::string& target) {
    httplib::Params params;
    const auto q = target.find('?');
    if (q == std::string::npos)
        return params;
    const std::string_view query = std::string_view(target).substr(q + 1);
    std::size_t start = 0;
    // "a=1&&b" gives the pieces "a=1", "" and "b"; the empty one is skipped and b gets an empty
    // value. The last piece ends at the query's size, which puts start past it and ends the loop.
    while (start <= query.size()) {
        const auto end = std::min(query.find('&', start), query.size());
        const auto piece = query.substr(start, end - start);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            // Decoding follows the split, so an escaped "&" or "=" stays part of its name or
            // value.
            params.emplace(tracker_core::percent_decode(piece.substr(0, eq)),
                           eq == std::string_view::npos
                               ? std::string()
                               : tracker_core::percent_decode(piece.substr(eq + 1)));
        }
        start = end + 1;
    }
    return params;
}

std::int64_t now_epoch() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace devserver
