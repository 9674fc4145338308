// Rows as the backend answers them: contracts, today's and the week's totals. Any JSON
// (and anything that is not) is read or refused with its text, never thrown.

#include <nlohmann/json.hpp>

#include "backend/contracts.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto rows = nlohmann::json::parse(quorvel_fuzz::as_text(data, size), nullptr, false);
    if (rows.is_discarded())
        return 0;
    const auto summaries = app_lib::parse_contract_summaries(rows);
    const auto contracts = app_lib::parse_contract_rows(rows);
    const auto totals = app_lib::parse_totals_rows(rows);
    FUZZ_CHECK(summaries.ok() == contracts.ok());
    if (summaries) {
        for (const auto& summary : *summaries)
            (void)app_lib::to_json(summary).dump();
    }
    if (contracts && totals) {
        const auto report = app_lib::build_daily_report(*contracts, *totals, *totals);
        (void)app_lib::to_json(report).dump();
    }
    (void)app_lib::seconds_from_json(rows);
    return 0;
}
