/*
 * Carries out the portal's actions for a signed-in user: checking a device session in or out,
 * switching AI summaries, recording consent and describing a screenshot. Each action checks its
 * input first and then runs one SQL function through call, which passes the caller's claims along
 * and turns database failures into HTTP errors. No statement takes a user id as a parameter, so
 * the claims alone say who is asking. An empty answer from the database is read as a refusal where
 * a value is expected.
 */
#include "api.hpp"

#include <sodium.h>

#include <tracker_core/logging.hpp>
#include <tracker_core/uuid.hpp>

namespace portal {
namespace {

using nlohmann::json;

std::shared_ptr<spdlog::logger> log() {
    return tracker_core::logger("portal::api");
}

// Sorts failures by connection state first and SQLSTATE second: 42501 is PostgreSQL's insufficient
// privilege, 22023 its invalid parameter value. Anything else is logged in detail while the client
// gets only a general text.
ApiError database_error(const DbError& error) {
    if (error.kind == DbError::Kind::Unavailable)
        return {503, "database_unavailable", "the database cannot be reached; try again later"};
    if (error.sqlstate == "42501")
        return {401, "unauthorized", "the access token names no user"};
    if (error.sqlstate == "22023")
        return {400, "invalid_body", "the request does not have the documented shape"};
    log()->error("database statement failed ({}): {}", error.sqlstate, error.message);
    return {500, "internal", "the portal failed to answer"};
}

ApiResult<Rows> call(Services& s, const Claims& who, const std::string& sql,
                     const std::vector<Param>& params) {
    auto rows = s.db.run_as_user(who.raw.dump(), sql, params);
    if (!rows)
        return tracker_core::err(database_error(rows.error()));
    return std::move(rows).value();
}

// The one value of a one-row, one-column answer; nullopt for null or no row.
Param single(const Rows& rows) {
    if (rows.rows.size() != 1 || rows.rows[0].size() != 1)
        return std::nullopt;
    return rows.rows[0][0];
}

// Arrays, numbers and strings are valid JSON but are refused too, so callers can look up keys on
// the result without a type error.
ApiResult<json> parse_object(const std::string& body) {
    auto parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return api_error(400, "invalid_json", "the body is not a JSON object");
    return parsed;
}

// A text[] literal for PostgreSQL: every element double-quoted with " and \ escaped.
std::string text_array(const json& items) {
    // The names a"b and c become {"a\"b","c"}. Quoting every element keeps commas, braces and the
    // word NULL as plain text. Every item must already be known to be a string, because get_ref
    // throws on other types.
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ',';
        out += '"';
        for (const char c : items[i].get_ref<const std::string&>()) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

bool has_nul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// The user's own token selects the session to end, and scope=local limits the logout to that
// session, leaving the user's other sign-ins alone.
ApiResult<json> end_auth_session(Services& s, const std::string& token) {
    tracker_core::http::Request req;
    req.method = "POST";
    req.url = s.config.supabase_url + "/auth/v1/logout?scope=local";
    req.headers = {"apikey: " + s.config.secret_key, "Authorization: Bearer " + token,
                   "Content-Type: application/json"};
    req.set_body(std::string_view("{}"));
    const auto res = s.auth_client.send(req);
    if (!res) {
        log()->warn("the auth service's logout could not be reached: {}", res.error().message());
        return api_error(502, "logout_failed", "the auth session could not be ended");
    }
    // An auth session that is already gone counts as ended.
    if (res->success() || res->status == 401 || res->status == 403 || res->status == 404)
        return json::object();
    log()->warn("the auth service's logout answered {}", res->status);
    return api_error(502, "logout_failed", "the auth session could not be ended");
}

}  // namespace

// Writing the parsed id back and comparing refuses any spelling that parses but is not the form
// to_string gives.
bool is_canonical_uuid(const std::string& text) {
    const auto parsed = tracker_core::Uuid::parse(text);
    return parsed && parsed->to_string() == text;
}

std::optional<std::string> decode_base64(const std::string& text, std::size_t max_bytes) {
    // Refuses oversized text before allocating. Four characters carry three bytes, and the extra 3
    // leaves room for padding: with a limit of 6, 12 characters (9) pass on to the exact check on
    // len below, while 16 (12) stop here.
    if (text.size() / 4 * 3 > max_bytes + 3)
        return std::nullopt;
    // The added 3 covers the characters the integer division drops.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, sodium stops at the first character it cannot use and still reports
    // success, so end must be compared with the end of the text. With no ignore set, line breaks
    // and spaces are refused as well.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || len > max_bytes) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// Checks only the container's signature, not that the picture decodes. Bytes 4 to 7 hold the RIFF
// size and are skipped; the length test comes first because compare throws when its start lies
// past the end.
bool is_webp(const std::string& bytes) {
    return bytes.size() >= 16 && bytes.compare(0, 4, "RIFF") == 0 &&
           bytes.compare(8, 4, "WEBP") == 0;
}

ApiResult<json> check_in(Services& s, const Claims& who) {
    if (!who.session_id)
        return api_error(401, "unauthorized", "the access token names no auth session");
    QUORVEL_TRY(rows, call(s, who, "select portal.check_in_device_session()", {}));
    const auto status = single(rows);
    // A superseded session is still a successful answer that the client must read from status.
    // Null, no row or any other word means the sign-in has ended.
    if (status == "current" || status == "superseded")
        return json{{"status", *status}};
    return api_error(401, "session_ended", "this sign-in has ended; sign in again");
}

ApiResult<json> release(Services& s, const Claims& who, const std::string& token) {
    if (!who.session_id)
        return api_error(401, "unauthorized", "the access token names no auth session");
    // The device session is released before the logout, so a database error returns with the auth
    // session still alive. If the logout then fails, the client gets 502 although the release has
    // already run.
    QUORVEL_TRY(rows, call(s, who, "select portal.release_device_session()", {}));
    (void)rows;
    return end_auth_session(s, token);
}

ApiResult<json> switch_ai_summary(Services& s, const Claims& who, const std::string& contract_id,
                                  const std::string& body) {
    if (!is_canonical_uuid(contract_id))
        return api_error(400, "invalid_id", "the contract id is not a UUID");
    QUORVEL_TRY(object, parse_object(body));
    if (!object.contains("aiSummaryEnabled") || !object["aiSummaryEnabled"].is_boolean())
        return api_error(400, "invalid_body", "aiSummaryEnabled must be true or false");
    const bool enabled = object["aiSummaryEnabled"].get<bool>();
    QUORVEL_TRY(rows, call(s, who, "select portal.set_ai_summary($1::uuid, $2::boolean)",
                           {Param(contract_id), Param(enabled ? "true" : "false")}));
    const auto stored = single(rows);
    if (!stored)
        return api_error(404, "not_found", "no such contract of yours");
    // PostgreSQL writes booleans as "t" and "f" in text form. The answer reports the value the
    // database returned, not the one requested.
    return json{{"id", contract_id}, {"aiSummaryEnabled", *stored == "t"}};
}

ApiResult<json> record_consent(Services& s, const Claims& who, const std::string& body) {
    QUORVEL_TRY(object, parse_object(body));
    if (!object.contains("documents") || !object["documents"].is_array() ||
        object["documents"].empty()) {
        return api_error(400, "invalid_body", "documents must be a non-empty array of names");
    }
    // Has to finish before text_array runs, which relies on every element being a string.
    for (const auto& doc : object["documents"]) {
        if (!doc.is_string() || doc.get_ref<const std::string&>().empty() ||
            has_nul(doc.get_ref<const std::string&>())) {
            return api_error(400, "invalid_body", "every document must be a non-empty name");
        }
    }
    QUORVEL_TRY(rows, call(s, who, "select portal.record_consents($1::text[])",
                           {Param(text_array(object["documents"]))}));
    (void)rows;
    return json{{"recorded", object["documents"]}};
}

// Checks run from cheap to costly: shape, image, contract, rate limit, model. A request refused
// earlier therefore uses up none of the user's summary allowance.
ApiResult<json> summarize(Services& s, const Claims& who, const std::string& body) {
    QUORVEL_TRY(object, parse_object(body));
    if (!object.contains("contractId") || !object["contractId"].is_string() ||
        !is_canonical_uuid(object["contractId"].get<std::string>())) {
        return api_error(400, "invalid_body", "contractId must be a contract id");
    }
    // blockId may be left out, but an explicit null is refused because it is not a string.
    if (object.contains("blockId") && (!object["blockId"].is_string() ||
                                       !is_canonical_uuid(object["blockId"].get<std::string>())))
        return api_error(400, "invalid_body", "blockId must be a block id");
    if (!object.contains("image") || !object["image"].is_string())
        return api_error(400, "invalid_body", "image must be Base64 text");
    const auto& image = object["image"].get_ref<const std::string&>();
    // The decoded bytes serve only the size and format checks; the model is given the original
    // Base64 text.
    const auto bytes = decode_base64(image, kMaxImageBytes);
    if (!bytes)
        return api_error(400, "invalid_image", "image must be Base64 of at most 6 MiB");
    if (!is_webp(*bytes))
        return api_error(400, "invalid_image", "image must be a WebP picture");
    const std::string contract = object["contractId"];
    QUORVEL_TRY(rows, call(s, who, "select portal.summaries_enabled($1::uuid)", {Param(contract)}));
    const auto enabled = single(rows);
    if (!enabled)
        return api_error(404, "not_found", "no such contract of yours");
    if (*enabled != "t")
        return api_error(403, "summaries_off", "AI summaries are switched off for this contract");
    if (!s.summary_limit.allow(who.sub))
        return api_error(429, "rate_limited", "too many summaries; try again in a minute");
    auto description = s.model.describe(image);
    if (!description) {
        // Only a missing configuration gives 503; every other summary error gives 502, and the
        // error code follows from that status.
        const int status = description.error() == SummaryError::NotConfigured ? 503 : 502;
        return api_error(status, status == 503 ? "summaries_unavailable" : "summary_failed",
                         std::string(summary_error_text(description.error())));
    }
    return json{{"description", std::move(description).value()}};
}

}  // namespace portal
