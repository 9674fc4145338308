#include "tracking/commands.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "account/token_refresh.hpp"
#include "backend/contracts.hpp"
#include "tracker_core/logging.hpp"
#include "tracker_core/supabase.hpp"
#include "tracker_core/text.hpp"
#include "tracking/test_hooks.hpp"

namespace app_lib {
namespace {

using tracker_core::err;

std::shared_ptr<spdlog::logger> log() {
    return tracker_core::logger("app_lib::commands");
}

TrackingCommandResult fail(std::string text) {
    return err(std::move(text));
}

struct StartArgs {
    tick_loop::Session session;
    bool ai_summary_enabled = false;
};

tracker_core::Result<tracker_core::Uuid, std::string> uuid_arg(const nlohmann::json& args,
                                                               const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        return err("invalid args: \"" + std::string(key) + "\" must be a UUID");
    auto parsed = tracker_core::Uuid::parse(it->get<std::string>());
    if (!parsed)
        return err("invalid args: \"" + std::string(key) + "\" must be a UUID");
    return *parsed;
}

// The arguments as the view sends them; anything that cannot be converted is refused.
tracker_core::Result<StartArgs, std::string> parse_start_args(const nlohmann::json& args) {
    if (!args.is_object())
        return err(std::string("invalid args: expected an object"));
    StartArgs out;
    QUORVEL_TRY(contract_id, uuid_arg(args, "contractId"));
    out.session.contract_id = contract_id;
    if (const auto it = args.find("weeklyLimitHours"); it != args.end() && !it->is_null()) {
        if (!it->is_number())
            return err(std::string("invalid args: \"weeklyLimitHours\" must be a number or null"));
        out.session.weekly_limit_hours = it->get<double>();
    }
    const auto memo = args.find("memo");
    if (memo == args.end() || !memo->is_string())
        return err(std::string("invalid args: \"memo\" must be a string"));
    out.session.memo = memo->get<std::string>();
    const auto ai = args.find("aiSummaryEnabled");
    if (ai == args.end() || !ai->is_boolean())
        return err(std::string("invalid args: \"aiSummaryEnabled\" must be a boolean"));
    out.ai_summary_enabled = ai->get<bool>();
    return out;
}

struct TodayTotals {
    std::uint32_t secs = 0;
    double amount = 0.0;
};

tracker_core::Result<TodayTotals, std::string> today_totals(
    const tracker_core::SupabaseClient& client, tracker_core::TokenStore& store,
    std::mutex& refresh_lock, const tracker_core::Uuid& contract_id) {
    const std::string today = tracker_core::utc_date(tracker_core::SystemClock().now());
    const std::string query = "contract_id=eq." + contract_id.to_string() + "&day=eq." + today +
                              "&select=tracked_secs,amount";
    QUORVEL_TRY(rows, token_refresh::select_rows_with_refresh({client, store, refresh_lock},
                                                              "contract_daily_totals", query));
    TodayTotals totals;
    if (!rows.is_array() || rows.empty() || !rows[0].is_object())
        return totals;
    const auto& row = rows[0];
    if (const auto it = row.find("tracked_secs"); it != row.end())
        totals.secs = seconds_from_json(*it);
    if (const auto it = row.find("amount"); it != row.end() && it->is_number())
        totals.amount = it->get<double>();
    return totals;
}

}  // namespace

TrackingCommandResult start_tracking(const SharedState& state, AppHandle& app,
                                     const nlohmann::json& args) {
    tick_loop::Options options;
    options.clock = test_hooks::clock();
    options.tick_interval = test_hooks::tick_interval();
    return start_tracking(state, app, args, std::move(options));
}

TrackingCommandResult start_tracking(const SharedState& state, AppHandle& app,
                                     const nlohmann::json& args, tick_loop::Options options) {
    QUORVEL_TRY(parsed, parse_start_args(args));
    parsed.session.memo = std::string(tracker_core::trim_white_space(parsed.session.memo));
    if (parsed.session.memo.empty())
        return fail("memo is required");
    log()->info("start_tracking: contract={} ai_summary_enabled={}",
                parsed.session.contract_id.to_string(), parsed.ai_summary_enabled);

    tick_loop::Shared shared;
    std::shared_ptr<TrackingSlot> tracking;
    {
        auto app_state = state->lock();
        if (!app_state)
            return fail(app_state.error());
        tracking = (*app_state)->tracking;
        shared = tick_loop::copy_shared(**app_state);
    }

    const bool started = tracking->start([&](std::function<void()> on_release) {
        shared.ai_summary_enabled->store(parsed.ai_summary_enabled);
        return tick_loop::spawn(app, std::move(parsed.session), std::move(shared),
                                std::move(options), std::move(on_release));
    });
    if (!started)
        return fail("already tracking");
    app.set_tracking(true);
    return nlohmann::ordered_json(nullptr);
}

TrackingCommandResult stop_tracking(const SharedState& state, AppHandle& app) {
    const auto stopped = shutdown_tracking_from_state(state, StopReason::Stopped);
    app.set_tracking(false);
    if (!stopped)
        return fail(message(stopped.error()));
    return nlohmann::ordered_json(nullptr);
}

TrackingCommandResult get_status(const SharedState& state, const nlohmann::json& args) {
    std::optional<tracker_core::Uuid> contract_id;
    if (args.is_object()) {
        if (const auto it = args.find("contractId"); it != args.end() && !it->is_null()) {
            QUORVEL_TRY(id, uuid_arg(args, "contractId"));
            contract_id = id;
        }
    }

    std::shared_ptr<TrackingSlot> slot;
    std::shared_ptr<tracker_core::OfflineQueue> queue;
    std::uint64_t unsaved = 0;
    std::optional<std::string> queue_set_aside;
    std::shared_ptr<BackendContact> contact;
    std::shared_ptr<const tracker_core::SupabaseClient> client;
    std::shared_ptr<tracker_core::TokenStore> store;
    std::shared_ptr<std::mutex> refresh_lock;
    {
        auto app_state = state->lock();
        if (!app_state)
            return fail(app_state.error());
        slot = (*app_state)->tracking;
        queue = (*app_state)->queue;
        const auto& kept = (*app_state)->unsaved_blocks;
        unsaved = kept ? kept->size() : 0;
        contact = (*app_state)->backend_contact;
        queue_set_aside = (*app_state)->queue_set_aside;
        client = (*app_state)->client->for_config((*app_state)->supabase);
        store = (*app_state)->token_store;
        refresh_lock = (*app_state)->refresh_lock;
    }
    // The queue file is read outside the state's lock, which the GUI thread takes.
    const bool tracking = slot->occupied();
    auto count = queue->pending_count();
    if (!count)
        return fail(count.error().message());
    // Refused blocks are counted apart; blocks the queue could not take yet are pending.
    auto refused_blocks = queue->refused();
    if (!refused_blocks)
        return fail(refused_blocks.error().message());
    const std::vector<tracker_core::RefusedBlock> refused = std::move(*refused_blocks);
    // So are the blocks of another account, which wait for it.
    auto others = queue->other_accounts_count();
    if (!others)
        return fail(others.error().message());
    const std::uint64_t other_accounts = *others;
    auto own_refused = queue->refused_count();
    if (!own_refused)
        return fail(own_refused.error().message());
    const std::uint64_t pending =
        *count - std::min<std::uint64_t>(*count, *own_refused + other_accounts) + unsaved;

    TodayTotals totals;
    if (contract_id) {
        auto fetched = today_totals(*client, *store, *refresh_lock, *contract_id);
        if (!fetched)
            return fail(fetched.error());
        contact->record(true);
        totals = *fetched;
    }
    nlohmann::ordered_json status;
    status["tracking"] = tracking;
    status["today_tracked_secs"] = totals.secs;
    status["today_amount"] = totals.amount;
    status["sync_pending"] = pending;
    if (!refused.empty()) {
        status["sync_refused"] = refused.size();
        auto& reasons = status["sync_refused_reasons"] = nlohmann::ordered_json::array();
        for (const auto& r : refused)
            reasons.push_back({{"id", r.id.to_string()}, {"reason", r.reason}});
    }
    if (other_accounts > 0)
        status["sync_other_accounts"] = other_accounts;
    if (queue_set_aside)
        status["queue_set_aside"] = *queue_set_aside;
    // Whether the last real request reached the backend; absent before the first one.
    if (const auto reached = contact->reached())
        status["backend_online"] = *reached;
    return status;
}

tracker_core::Status<ShutdownError> shutdown_tracking(TrackingSlot& tracking, StopReason reason,
                                                      std::chrono::milliseconds wait) {
    return tracking.stop(reason, wait);
}

tracker_core::Status<ShutdownError> shutdown_tracking_from_state(const SharedState& state,
                                                                 StopReason reason,
                                                                 std::chrono::milliseconds wait) {
    std::shared_ptr<TrackingSlot> tracking;
    {
        auto app_state = state->lock();
        if (!app_state)
            return err(ShutdownError::NotTracking);
        tracking = (*app_state)->tracking;
    }
    return shutdown_tracking(*tracking, reason, wait);
}

void write_unsaved_before_exit(const SharedState& state,
                               std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<UnsavedBlocks> unsaved;
    {
        auto app_state = state->lock();
        if (!app_state)
            return;
        unsaved = (*app_state)->unsaved_blocks;
    }
    if (!unsaved)
        return;
    (void)unsaved->write_until(deadline);
    unsaved->report_lost();
}

}  // namespace app_lib
