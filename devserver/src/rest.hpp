#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "auth.hpp"
#include "http_util.hpp"
#include "store.hpp"

namespace devserver {

// GET /rest/v1/<table>: the user's rows, filtered with "col=op.value", "select=a,b",
// "order=col.asc|desc" and "limit=n".
HttpResult<nlohmann::ordered_json> rest_select(const Db& db, const Principal& who,
                                               const std::string& table,
                                               const httplib::Params& params);

// POST /rest/v1/<table>: insert one row or an array of rows; with
// "Prefer: resolution=merge-duplicates" an existing row with the same key is merged.
HttpStatus rest_upsert(const Db& db, const Principal& who, const std::string& table,
                       const httplib::Params& params, const std::string& prefer,
                       const nlohmann::json& body);

// PATCH /rest/v1/<table>?<filters>: updates the user's matching rows.
HttpStatus rest_patch(const Db& db, const Principal& who, const std::string& table,
                      const httplib::Params& params, const nlohmann::json& body);

// Every stored time block of every user, for the admin view.
nlohmann::ordered_json all_time_blocks(const Db& db);

}  // namespace devserver
