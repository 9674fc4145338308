#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "tracker_core/result.hpp"
#include "tracker_core/supabase.hpp"
#include "tracker_core/token_refresh.hpp"
#include "tracker_core/token_store.hpp"
#include "tracker_core/uuid.hpp"
#include "tracker_core/weekly.hpp"

namespace app_lib {

// The week's recorded seconds per contract as last fetched, for one tracking session.
// Entries are only inserted or replaced; a contract never fetched reads 0.
class CachedWeeklyTotalsProvider final : public tracker_core::WeeklyTotalsProvider {
  public:
    void set(const tracker_core::Uuid& contract_id, std::uint32_t secs);
    std::uint32_t current_week_tracked_secs(const tracker_core::Uuid& contract_id) override;

  private:
    std::mutex mutex_;
    std::map<tracker_core::Uuid, std::uint32_t> secs_;
};

// Fetches the contract's latest weekly figure from "contract_weekly_totals" and stores it
// (0 when the view has no usable row). On failure the cache is left as it was and the
// error text is returned.
tracker_core::Status<std::string> refresh_weekly_total(CachedWeeklyTotalsProvider& cache,
                                                       const tracker_core::SupabaseClient& client,
                                                       tracker_core::TokenStore& store,
                                                       tracker_core::RefreshLock& refresh_lock,
                                                       const tracker_core::Uuid& contract_id);

}  // namespace app_lib
