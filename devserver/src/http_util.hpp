#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tracker_core/result.hpp>

namespace devserver {

// An answer that is not a success: status code, a short machine code and a message.
struct HttpError {
    int status = 500;
    std::string code;
    std::string message;
    // The whole answer body when the service has a form of its own (PostgREST's errors); else
    // {"code", "message"} is sent.
    nlohmann::json body = nullptr;
};

template <typename T>
using HttpResult = tracker_core::Result<T, HttpError>;
using HttpStatus = tracker_core::Status<HttpError>;

inline tracker_core::Err<HttpError> http_error(int status, std::string code, std::string message) {
    return tracker_core::err(HttpError{status, std::move(code), std::move(message)});
}

// Evaluates a Result whose value is not needed; on error returns the error from the
// enclosing function.
#define DEVSERVER_CHECK(expr)                                             \
    do {                                                                  \
        auto check_result_ = (expr);                                      \
        if (!check_result_)                                               \
            return ::tracker_core::err(std::move(check_result_).error()); \
    } while (false)

// Writes the error's body, or {"code": ..., "message": ...}, with the error's status.
void send_error(httplib::Response& res, const HttpError& error);
void send_json(httplib::Response& res, int status, const nlohmann::json& body);
void send_ordered(httplib::Response& res, int status, const nlohmann::ordered_json& body);

// The token of "Authorization: Bearer <token>", if that header has this form.
std::optional<std::string> bearer_token(const httplib::Request& req);

// The request body as JSON; 400 when it is not valid JSON.
HttpResult<nlohmann::json> parse_json_body(const httplib::Request& req);

// The parameters of the target's query string only (never of a form body), with
// "%XX" escapes decoded and "+" kept as it is.
httplib::Params query_params(const std::string& target);

// Current time in whole seconds since the epoch.
std::int64_t now_epoch();
// Current time in milliseconds since the epoch.
std::int64_t now_millis();

}  // namespace devserver
