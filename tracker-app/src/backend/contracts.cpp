#include "backend/contracts.hpp"

#include <chrono>

#include "account/token_refresh.hpp"
#include "tracker_core/supabase.hpp"

namespace app_lib {
namespace {

using Json = nlohmann::json;
using tracker_core::err;

constexpr const char* kPickerQuery =
    "status=eq.active&select=id,title,client_name,weekly_limit_hours,ai_summary_enabled";
constexpr const char* kReportContractsQuery = "status=eq.active&select=id,title,client_name";

const Json* member(const Json& row, const char* key) {
    if (!row.is_object())
        return nullptr;
    const auto it = row.find(key);
    return it == row.end() ? nullptr : &*it;
}

std::string string_or_empty(const Json& row, const char* key) {
    const Json* value = member(row, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// A UUID held as text under `key`: "missing {key}" when it is not text, "bad {key}" when
// the text is not a UUID.
tracker_core::Result<tracker_core::Uuid, std::string> uuid_member(const Json& row,
                                                                  const char* key) {
    const Json* value = member(row, key);
    if (value == nullptr || !value->is_string())
        return err("missing " + std::string(key));
    auto parsed = tracker_core::Uuid::parse(value->get<std::string>());
    if (!parsed)
        return err("bad " + std::string(key));
    return parsed.value();
}

std::optional<double> number_or_none(const Json* value) {
    if (value == nullptr || !value->is_number())
        return std::nullopt;
    return value->get<double>();
}

std::uint32_t non_negative_secs(const Json* value) {
    return value == nullptr ? 0 : seconds_from_json(*value);
}

template <typename Row, typename Parse>
tracker_core::Result<std::vector<Row>, std::string> parse_each(const Json& rows, Parse parse) {
    std::vector<Row> out;
    if (!rows.is_array())
        return out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        QUORVEL_TRY(parsed, parse(row));
        out.push_back(std::move(parsed));
    }
    return out;
}

tracker_core::Result<Json, std::string> select(const BackendCopy& copy, const char* table,
                                               const std::string& query) {
    const token_refresh::Backend backend{*copy.client, *copy.token_store, *copy.refresh_lock};
    return token_refresh::select_rows_with_refresh(backend, table, query);
}

tracker_core::Result<ReportDates, std::string> checked_report_dates(tracker_core::Instant now) {
    const auto day = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::year_month_day first{ymd.year(), ymd.month(), std::chrono::day{1}};
    if (!ymd.ok() || !first.ok())
        return err(std::string("bad date"));
    return ReportDates{tracker_core::utc_date(now),
                       tracker_core::utc_date(std::chrono::sys_days{first})};
}

}  // namespace

std::uint32_t seconds_from_json(const nlohmann::json& value) {
    if (value.is_number_unsigned())
        return static_cast<std::uint32_t>(value.get<std::uint64_t>() & 0xFFFFFFFFu);
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value.get<std::int64_t>()) &
                                          0xFFFFFFFFu);
    return 0;
}

nlohmann::ordered_json to_json(const ContractSummary& contract) {
    nlohmann::ordered_json out;
    out["id"] = contract.id.to_string();
    out["title"] = contract.title;
    out["client_name"] = contract.client_name;
    out["weekly_limit_hours"] = contract.weekly_limit_hours
                                    ? nlohmann::ordered_json(*contract.weekly_limit_hours)
                                    : nlohmann::ordered_json(nullptr);
    out["ai_summary_enabled"] = contract.ai_summary_enabled;
    return out;
}

nlohmann::ordered_json to_json(const DailyReport& report) {
    nlohmann::ordered_json customers = nlohmann::ordered_json::array();
    for (const auto& c : report.customers) {
        nlohmann::ordered_json line;
        line["contract_id"] = c.contract_id.to_string();
        line["title"] = c.title;
        line["client_name"] = c.client_name;
        line["today_secs"] = c.today_secs;
        line["today_amount"] = c.today_amount;
        customers.push_back(std::move(line));
    }
    nlohmann::ordered_json out;
    out["customers"] = std::move(customers);
    out["today_total_secs"] = report.today_total_secs;
    out["today_total_amount"] = report.today_total_amount;
    out["month_total_secs"] = report.month_total_secs;
    out["month_total_amount"] = report.month_total_amount;
    return out;
}

tracker_core::Result<std::vector<ContractSummary>, std::string> parse_contract_summaries(
    const Json& rows) {
    return parse_each<ContractSummary>(
        rows, [](const Json& row) -> tracker_core::Result<ContractSummary, std::string> {
            QUORVEL_TRY(id, uuid_member(row, "id"));
            const Json* enabled = member(row, "ai_summary_enabled");
            return ContractSummary{
                id, string_or_empty(row, "title"), string_or_empty(row, "client_name"),
                number_or_none(member(row, "weekly_limit_hours")),
                enabled != nullptr && enabled->is_boolean() && enabled->get<bool>()};
        });
}

tracker_core::Result<std::vector<ContractRow>, std::string> parse_contract_rows(const Json& rows) {
    return parse_each<
        ContractRow>(rows, [](const Json& row) -> tracker_core::Result<ContractRow, std::string> {
        QUORVEL_TRY(id, uuid_member(row, "id"));
        return ContractRow{id, string_or_empty(row, "title"), string_or_empty(row, "client_name")};
    });
}

tracker_core::Result<std::vector<TotalsRow>, std::string> parse_totals_rows(const Json& rows) {
    return parse_each<TotalsRow>(
        rows, [](const Json& row) -> tracker_core::Result<TotalsRow, std::string> {
            QUORVEL_TRY(id, uuid_member(row, "contract_id"));
            return TotalsRow{id, number_or_none(member(row, "amount")).value_or(0.0),
                             non_negative_secs(member(row, "tracked_secs"))};
        });
}

DailyReport build_daily_report(const std::vector<ContractRow>& contracts,
                               const std::vector<TotalsRow>& today,
                               const std::vector<TotalsRow>& month) {
    DailyReport report;
    for (const auto& row : today) {
        report.today_total_secs += row.tracked_secs;
        report.today_total_amount += row.amount;
    }
    for (const auto& row : month) {
        report.month_total_secs += row.tracked_secs;
        report.month_total_amount += row.amount;
    }
    for (const auto& contract : contracts) {
        CustomerToday line{contract.id, contract.title, contract.client_name, 0, 0.0};
        for (const auto& row : today) {
            if (row.contract_id == contract.id) {
                line.today_secs = row.tracked_secs;
                line.today_amount = row.amount;
                break;
            }
        }
        report.customers.push_back(std::move(line));
    }
    return report;
}

ReportDates report_dates(tracker_core::Instant now) {
    auto dates = checked_report_dates(now);
    return dates ? std::move(dates).value() : ReportDates{};
}

tracker_core::Result<nlohmann::ordered_json, std::string> list_contracts(const SharedState& state) {
    QUORVEL_TRY(copy, copy_backend(state));
    QUORVEL_TRY(rows, select(copy, "contracts", kPickerQuery));
    QUORVEL_TRY(contracts, parse_contract_summaries(rows));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& contract : contracts)
        out.push_back(to_json(contract));
    return out;
}

tracker_core::Result<nlohmann::ordered_json, std::string> get_daily_report(
    const SharedState& state, tracker_core::Clock& clock) {
    QUORVEL_TRY(copy, copy_backend(state));
    QUORVEL_TRY(contract_rows, select(copy, "contracts", kReportContractsQuery));
    const auto now = clock.now();
    const std::string today = tracker_core::utc_date(now);
    QUORVEL_TRY(today_rows, select(copy, "contract_daily_totals",
                                   "day=eq." + today + "&select=contract_id,tracked_secs,amount"));
    QUORVEL_TRY(dates, checked_report_dates(now));
    QUORVEL_TRY(month_rows, select(copy, "contract_monthly_totals",
                                   "month=eq." + dates.month_start +
                                       "&select=contract_id,tracked_secs,amount"));

    QUORVEL_TRY(contracts, parse_contract_rows(contract_rows));
    QUORVEL_TRY(today_totals, parse_totals_rows(today_rows));
    QUORVEL_TRY(month_totals, parse_totals_rows(month_rows));
    return to_json(build_daily_report(contracts, today_totals, month_totals));
}

tracker_core::Result<nlohmann::ordered_json, std::string> get_daily_report(
    const SharedState& state) {
    tracker_core::SystemClock clock;
    return get_daily_report(state, clock);
}

}  // namespace app_lib
