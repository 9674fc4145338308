#include "backend/weekly_totals.hpp"

#include "account/token_refresh.hpp"
#include "backend/contracts.hpp"

namespace app_lib {

void CachedWeeklyTotalsProvider::set(const tracker_core::Uuid& contract_id, std::uint32_t secs) {
    std::lock_guard lock(mutex_);
    secs_[contract_id] = secs;
}

std::uint32_t CachedWeeklyTotalsProvider::current_week_tracked_secs(
    const tracker_core::Uuid& contract_id) {
    std::lock_guard lock(mutex_);
    const auto it = secs_.find(contract_id);
    return it == secs_.end() ? 0 : it->second;
}

tracker_core::Status<std::string> refresh_weekly_total(CachedWeeklyTotalsProvider& cache,
                                                       const tracker_core::SupabaseClient& client,
                                                       tracker_core::TokenStore& store,
                                                       tracker_core::RefreshLock& refresh_lock,
                                                       const tracker_core::Uuid& contract_id) {
    const std::string query = "contract_id=eq." + contract_id.to_string() +
                              "&select=tracked_secs&order=week.desc&limit=1";
    QUORVEL_TRY(rows, token_refresh::select_rows_with_refresh({client, store, refresh_lock},
                                                              "contract_weekly_totals", query));
    std::uint32_t secs = 0;
    if (rows.is_array() && !rows.empty() && rows[0].is_object()) {
        const auto it = rows[0].find("tracked_secs");
        if (it != rows[0].end())
            secs = seconds_from_json(*it);
    }
    cache.set(contract_id, secs);
    return tracker_core::ok_unit;
}

}  // namespace app_lib
