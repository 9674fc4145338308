#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <tracker_core/http.hpp>
#include <tracker_core/result.hpp>

#include "config.hpp"
#include "database.hpp"
#include "rate_limiter.hpp"
#include "summary_model.hpp"
#include "token_verifier.hpp"

namespace portal {

// An answer that is not a success: its status and the body {"code", "message"}.
struct ApiError {
    int status = 500;
    std::string code;
    std::string message;
};

template <typename T>
using ApiResult = tracker_core::Result<T, ApiError>;

inline tracker_core::Err<ApiError> api_error(int status, std::string code, std::string message) {
    return tracker_core::err(ApiError{status, std::move(code), std::move(message)});
}

// What the routes reach: the database, the auth service (logout), the summary model.
struct Services {
    const Config& config;
    Database& db;
    tracker_core::http::Client& auth_client;
    SummaryModel& model;
    RateLimiter& summary_limit;
};

// The largest screenshot accepted for a summary, decoded.
inline constexpr std::size_t kMaxImageBytes = 6 * 1024 * 1024;

// POST /api/tracker/session: {"status": "current" | "superseded"}; 401 for a released session.
ApiResult<nlohmann::json> check_in(Services& s, const Claims& who);

// DELETE /api/tracker/session: releases the session, then ends it at the auth service.
ApiResult<nlohmann::json> release(Services& s, const Claims& who, const std::string& token);

// PATCH /api/tracker/contracts/{contractId} {"aiSummaryEnabled": bool}.
ApiResult<nlohmann::json> switch_ai_summary(Services& s, const Claims& who,
                                            const std::string& contract_id,
                                            const std::string& body);

// POST /api/portal/consent {"documents": [...]}.
ApiResult<nlohmann::json> record_consent(Services& s, const Claims& who, const std::string& body);

// POST /api/tracker/summarize {"contractId", "image"[, "blockId"]}.
ApiResult<nlohmann::json> summarize(Services& s, const Claims& who, const std::string& body);

// Whether the text is a canonical lower-case UUID.
bool is_canonical_uuid(const std::string& text);

// The decoded bytes of strict standard Base64 with padding, or nullopt.
std::optional<std::string> decode_base64(const std::string& text, std::size_t max_bytes);

// Whether the bytes are a WebP file (RIFF header with the WEBP form type).
bool is_webp(const std::string& bytes);

}  // namespace portal
