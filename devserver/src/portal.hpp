#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "auth.hpp"
#include "http_util.hpp"
#include "store.hpp"

namespace devserver {

// POST /api/tracker/session: "current" for the user's newest sign-in while it is not
// released, "superseded" for an older one (or a released one).
nlohmann::json device_session_status(const Db& db, const Principal& who);

// DELETE /api/tracker/session: releases the caller's device session.
nlohmann::json release_device_session(const Db& db, const Principal& who);

// PATCH /api/tracker/contracts/{id} {"aiSummaryEnabled": bool}.
HttpResult<nlohmann::json> set_ai_summary(const Db& db, const Principal& who,
                                          const std::string& contract_id,
                                          const nlohmann::json& body);

// POST /api/portal/consent {"documents": [...]}: one row per document in policy_consents.
HttpResult<nlohmann::json> record_consent(const Db& db, const Principal& who,
                                          const nlohmann::json& body);

// POST /api/tracker/summarize {"contractId", "image"[, "blockId"]}.
HttpResult<nlohmann::json> summarize(const Db& db, const Principal& who,
                                     const nlohmann::json& body);

}  // namespace devserver
