#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tracker_core/instant.hpp>

#include "http_util.hpp"
#include "store.hpp"

namespace devserver {

// One time block row by column name, as it is bound to the store: the twelve keys of a block,
// "deleted_at" and the derived "block_start_epoch".
using RowValues = std::map<std::string, SqlValue>;

// The answer PostgREST gives for a PostgreSQL error: the status it maps the SQLSTATE to and the
// body {"code", "details", "hint", "message"}.
HttpError postgrest_error(int status, std::string sqlstate, std::string message,
                          nlohmann::json details = nullptr);

// A timestamptz as PostgreSQL writes it in a UTC session: "2026-03-14 10:20:00+00", with a
// fraction of up to six digits (trailing zeros dropped) only when there is one.
std::string pg_timestamptz(tracker_core::Instant t);

// The rule the backend's trigger keeps: no user records more than 600 seconds in one slot,
// summed over all of their contracts. Blocks marked deleted do not count, and neither does the
// stored row with the same id (the row being replaced). A row marked deleted always passes, as
// does a row whose contract does not exist (another rule refuses it). The refusal is the
// trigger's check_violation. The caller has been found to own the row's contract: for anybody
// else the trigger counts nothing and row-level security refuses the row, so no refusal tells
// one user about another user's slot. A row without a start passes too.
HttpStatus check_slot_limit(const Db& db, const RowValues& row);

// The trigger's refusal of a block that starts more than one slot and 15 minutes (a device
// clock running fast) after `now`: PostgreSQL's datetime_field_overflow, a data exception and
// not an integrity violation, since the same block is accepted once the clock has moved on. A
// row without a start passes (the not-null rule refuses it).
HttpStatus check_not_ahead(const RowValues& row, tracker_core::Instant now);

// The not-null columns without a default that a written row must name, in column order; a
// missing one is PostgreSQL's not_null_violation.
HttpStatus check_not_null(const RowValues& row);

// The table's check constraints, in the order PostgreSQL applies them (by constraint name):
// object paths inside the row's contract folder, a known source, the start on the 600-second
// grid, 0..600 tracked seconds.
HttpStatus check_block_constraints(const RowValues& row);

// PostgreSQL's refusal of a row that a row-level security policy does not let the caller write.
HttpError row_security_refusal(bool using_expression);

}  // namespace devserver
