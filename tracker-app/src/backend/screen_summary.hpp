#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "account/config.hpp"
#include "account/token_refresh.hpp"
#include "state/app_handle.hpp"
#include "state/guarded.hpp"
#include "state/latest_capture.hpp"
#include "state/state.hpp"
#include "tracker_core/model.hpp"
#include "tracker_core/result.hpp"
#include "tracker_core/token_store.hpp"
#include "tracker_core/uuid.hpp"

// AI descriptions of the screen from the portal: on demand for the memo, and per capture for
// the latest-capture card.
namespace app_lib {

inline constexpr const char* kNoDescription = "The portal did not return a description.";
inline constexpr const char* kCaptureFailed = "Could not capture the screen.";

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(const tracker_core::Bytes& bytes);

// The summary request body: "blockId" (when given), "contractId", "image", in that order.
nlohmann::ordered_json summary_request_body(const tracker_core::Uuid& contract_id,
                                            const std::string& image_base64,
                                            const std::optional<tracker_core::Uuid>& block_id);

// POSTs the screenshot to the portal's summarize endpoint (portal URL read now) and answers
// its "description" text, or the refresh-aware call's error text unchanged.
tracker_core::Result<std::string, std::string> request_summary(
    const token_refresh::Backend& backend, const tracker_core::Uuid& contract_id,
    const std::string& image_base64, const std::optional<tracker_core::Uuid>& block_id);

// The sentence shown when the capture was withheld because of the given application label.
std::string withheld_summary_message(const std::string& label);

// The per-capture summary: requests a description for the block's screenshot and, when the
// latest capture still belongs to that block, stores it as its caption and emits
// "capture-taken". A failure is logged as a warning (target "app_lib::tick_loop").
void summarize_capture(AppHandle& app, const tracker_core::Uuid& contract_id,
                       const tracker_core::Uuid& block_id, const tracker_core::Bytes& screenshot,
                       const config::SupabaseConfig& supabase,
                       const std::shared_ptr<tracker_core::TokenStore>& token_store,
                       const std::shared_ptr<LatestCaptureStore>& latest_capture,
                       const std::shared_ptr<std::mutex>& refresh_lock);

// Starts summarize_capture as a detached task on the application's executor and returns at
// once. `app` must outlive the task (the application's handle lives for the process).
void spawn_summary(AppHandle& app, tracker_core::Uuid contract_id, tracker_core::Uuid block_id,
                   tracker_core::Bytes screenshot, config::SupabaseConfig supabase,
                   std::shared_ptr<tracker_core::TokenStore> token_store,
                   std::shared_ptr<LatestCaptureStore> latest_capture,
                   std::shared_ptr<std::mutex> refresh_lock);

// Command: {"contractId"} → the description of a fresh screenshot (string).
tracker_core::Result<nlohmann::ordered_json, std::string> summarize_current_screen(
    const SharedState& state, AppHandle& app, const nlohmann::json& args);

// Command: {"contractId", "enabled"} → null; switches the contract's AI summaries on the
// portal and, on success, the application's AI-summary flag.
tracker_core::Result<nlohmann::ordered_json, std::string> set_ai_summary_enabled(
    const SharedState& state, const nlohmann::json& args);

}  // namespace app_lib
