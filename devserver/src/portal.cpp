/*
 * Answers the tracker's and the portal's small JSON requests from the local store: the state and
 * release of a device session, a contract's AI-summary switch, accepted documents and the
 * description of an image. The functions that take a body check its shape first, then ownership
 * where a contract is named, and only then write or describe, so malformed input is answered with
 * 400 before any row is touched. The Principal's user_id or session_id ties each request to the
 * caller's own rows.
 */
#include "portal.hpp"

#include <chrono>
#include <tracker_core/instant.hpp>
#include <tracker_core/uuid.hpp>

#include "image_summary.hpp"

namespace devserver {
namespace {

// Parses the text and writes it back, accepting it only when both spellings agree. Ids are matched
// as text in SQL, so a different spelling of the same UUID would otherwise pass here and then miss
// its row.
bool is_canonical_uuid(const nlohmann::json& v) {
    if (!v.is_string())
        return false;
    const auto text = v.get<std::string>();
    const auto parsed = tracker_core::Uuid::parse(text);
    return parsed && parsed->to_string() == text;
}

std::string now_text() {
    return tracker_core::format_rfc3339_z(
        std::chrono::time_point_cast<tracker_core::Nanos>(std::chrono::system_clock::now()));
}

struct ContractFlags {
    bool ai_summary_enabled = false;
};

// Another user's contract and a contract that does not exist give the same 404, so the answer does
// not tell the caller which of the two it was.
HttpResult<ContractFlags> owned_contract(const Db& db, const Principal& who,
                                         const std::string& id) {
    auto stmt =
        db.prepare("SELECT ai_summary_enabled FROM contracts WHERE id = ?1 AND user_id = ?2");
    stmt.bind(1, SqlValue::of(id)).bind(2, SqlValue::of(who.user_id));
    if (!stmt.step())
        return http_error(404, "not_found", "no such contract of yours");
    return ContractFlags{stmt.integer(0) != 0};
}

}  // namespace

nlohmann::json device_session_status(const Db& db, const Principal& who) {
    auto stmt = db.prepare(
        "SELECT s.released, (SELECT MAX(id) FROM device_sessions WHERE user_id = s.user_id) "
        "FROM device_sessions s WHERE s.id = ?1");
    stmt.bind(1, SqlValue::of(who.session_id));
    // The newest id counts even when that session is released. With sessions 4 and 7 of one user,
    // 4 is superseded, and it stays so after 7 is released. A session id without a row is also
    // answered as superseded.
    const bool current = stmt.step() && stmt.integer(0) == 0 && stmt.integer(1) == who.session_id;
    return {{"status", current ? "current" : "superseded"}};
}

// Repeating the release sets the same values and gives the same answer.
nlohmann::json release_device_session(const Db& db, const Principal& who) {
    // Releasing the device also ends its auth session, so a copied pair dies at sign-out.
    db.prepare("UPDATE device_sessions SET released = 1, ended = 1 WHERE id = ?1")
        .bind(1, SqlValue::of(who.session_id))
        .run();
    return {{"status", "released"}};
}

HttpResult<nlohmann::json> set_ai_summary(const Db& db, const Principal& who,
                                          const std::string& contract_id,
                                          const nlohmann::json& body) {
    if (!is_canonical_uuid(contract_id)) {
        return http_error(400, "invalid_id", "the contract id is not a UUID");
    }
    if (!body.is_object() || !body.contains("aiSummaryEnabled") ||
        !body["aiSummaryEnabled"].is_boolean()) {
        return http_error(400, "invalid_body", "aiSummaryEnabled must be true or false");
    }
    // This check has to come before the UPDATE, which matches by id alone and would change the row
    // whoever owns it.
    DEVSERVER_CHECK(owned_contract(db, who, contract_id));
    const bool enabled = body["aiSummaryEnabled"].get<bool>();
    db.prepare("UPDATE contracts SET ai_summary_enabled = ?1 WHERE id = ?2")
        .bind(1, SqlValue::of(enabled))
        .bind(2, SqlValue::of(contract_id))
        .run();
    return nlohmann::json{{"id", contract_id}, {"aiSummaryEnabled", enabled}};
}

HttpResult<nlohmann::json> record_consent(const Db& db, const Principal& who,
                                          const nlohmann::json& body) {
    if (!body.is_object() || !body.contains("documents") || !body["documents"].is_array() ||
        body["documents"].empty()) {
        return http_error(400, "invalid_body", "documents must be a non-empty array of names");
    }
    // Every name is checked before the transaction opens, so one bad entry refuses the request
    // without recording the names before it.
    for (const auto& doc : body["documents"]) {
        if (!doc.is_string() || doc.get<std::string>().empty()) {
            return http_error(400, "invalid_body", "every document must be a non-empty name");
        }
    }
    // A name accepted earlier, or listed twice, updates accepted_at on its one row instead of
    // failing on the conflict.
    Transaction tx(db);
    for (const auto& doc : body["documents"]) {
        db.prepare(
              "INSERT INTO policy_consents (user_id, document, accepted_at) VALUES (?1, ?2, ?3) "
              "ON CONFLICT(user_id, document) DO UPDATE SET accepted_at = excluded.accepted_at")
            .bind(1, SqlValue::of(who.user_id))
            .bind(2, SqlValue::of(doc.get<std::string>()))
            .bind(3, SqlValue::of(now_text()))
            .run();
    }
    tx.commit();
    return nlohmann::json{{"recorded", body["documents"]}};
}

HttpResult<nlohmann::json> summarize(const Db& db, const Principal& who,
                                     const nlohmann::json& body) {
    if (!body.is_object() || !body.contains("contractId") ||
        !is_canonical_uuid(body["contractId"])) {
        return http_error(400, "invalid_body", "contractId must be a contract id");
    }
    if (body.contains("blockId") && !is_canonical_uuid(body["blockId"])) {
        return http_error(400, "invalid_body", "blockId must be a block id");
    }
    if (!body.contains("image") || !body["image"].is_string()) {
        return http_error(400, "invalid_body", "image must be Base64 text");
    }
    // Ownership and the switch are settled before the image is handed on, so nothing is described
    // for a contract whose summaries are off.
    QUORVEL_TRY(contract, owned_contract(db, who, body["contractId"].get<std::string>()));
    if (!contract.ai_summary_enabled) {
        return http_error(403, "summaries_off", "AI summaries are switched off for this contract");
    }
    QUORVEL_TRY(description, describe_webp_base64(body["image"].get<std::string>()));
    return nlohmann::json{{"description", description}};
}

}  // namespace devserver
