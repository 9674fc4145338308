#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "state/state.hpp"
#include "tracker_core/clock.hpp"
#include "tracker_core/instant.hpp"
#include "tracker_core/result.hpp"
#include "tracker_core/uuid.hpp"

// The popover's business data read from the backend's views: the active contracts and the
// daily report of time and earnings. Nothing here writes.
namespace app_lib {

// One entry of the contract picker.
struct ContractSummary {
    tracker_core::Uuid id;
    std::string title;
    std::string client_name;
    std::optional<double> weekly_limit_hours;
    bool ai_summary_enabled = false;

    bool operator==(const ContractSummary&) const = default;
};

// A contract as the daily report lists it.
struct ContractRow {
    tracker_core::Uuid id;
    std::string title;
    std::string client_name;

    bool operator==(const ContractRow&) const = default;
};

// One row of a totals view.
struct TotalsRow {
    tracker_core::Uuid contract_id;
    double amount = 0.0;
    std::uint32_t tracked_secs = 0;

    bool operator==(const TotalsRow&) const = default;
};

// One line of the daily report.
struct CustomerToday {
    tracker_core::Uuid contract_id;
    std::string title;
    std::string client_name;
    std::uint32_t today_secs = 0;
    double today_amount = 0.0;

    bool operator==(const CustomerToday&) const = default;
};

struct DailyReport {
    std::vector<CustomerToday> customers;
    std::uint32_t today_total_secs = 0;
    double today_total_amount = 0.0;
    std::uint32_t month_total_secs = 0;
    double month_total_amount = 0.0;

    bool operator==(const DailyReport&) const = default;
};

// The low 32 bits of a non-negative JSON integer (a totals view's "tracked_secs"); 0 for
// anything else, 3600.0 and negative numbers included.
std::uint32_t seconds_from_json(const nlohmann::json& value);

// {"id", "title", "client_name", "weekly_limit_hours" (number or null), "ai_summary_enabled"}.
nlohmann::ordered_json to_json(const ContractSummary& contract);
// {"customers": [{"contract_id", "title", "client_name", "today_secs", "today_amount"}...],
//  "today_total_secs", "today_total_amount", "month_total_secs", "month_total_amount"}.
nlohmann::ordered_json to_json(const DailyReport& report);

// Contract rows in backend order; the first row without a string "id" fails with
// "missing id", one whose id is not a UUID with "bad id". Other fields take their defaults.
tracker_core::Result<std::vector<ContractSummary>, std::string> parse_contract_summaries(
    const nlohmann::json& rows);
tracker_core::Result<std::vector<ContractRow>, std::string> parse_contract_rows(
    const nlohmann::json& rows);

// Totals rows in order: "missing contract_id" / "bad contract_id" for the first bad id;
// "tracked_secs" only from a non-negative integer (low 32 bits), else 0; "amount" from any
// number, else 0.0.
tracker_core::Result<std::vector<TotalsRow>, std::string> parse_totals_rows(
    const nlohmann::json& rows);

// Sums both lists (wrapping 32-bit seconds, doubles in row order) and gives every contract
// the first of today's rows that names it.
DailyReport build_daily_report(const std::vector<ContractRow>& contracts,
                               const std::vector<TotalsRow>& today,
                               const std::vector<TotalsRow>& month);

// The UTC calendar date of `now` and the first day of its month, as "YYYY-MM-DD".
struct ReportDates {
    std::string today;
    std::string month_start;
};
ReportDates report_dates(tracker_core::Instant now);

// Command: the active contracts as an array of ContractSummary JSON.
tracker_core::Result<nlohmann::ordered_json, std::string> list_contracts(const SharedState& state);

// Command: today's and this month's report, dated by the clock's UTC date.
tracker_core::Result<nlohmann::ordered_json, std::string> get_daily_report(
    const SharedState& state, tracker_core::Clock& clock);
tracker_core::Result<nlohmann::ordered_json, std::string> get_daily_report(
    const SharedState& state);

}  // namespace app_lib
