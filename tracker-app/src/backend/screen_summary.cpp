#include "backend/screen_summary.hpp"

#include <sodium.h>

#include <atomic>
#include <variant>

#include "tracker_core/capture.hpp"
#include "tracker_core/logging.hpp"
#include "tracker_core/portal.hpp"
#include "tracker_core/supabase.hpp"

namespace app_lib {
namespace {

using tracker_core::err;
using Json = nlohmann::json;

constexpr const char* kUnidentifiedApp = "an app we could not identify";
constexpr const char* kUncheckedApp = "an app we could not check";

// Argument readers: a missing key or a value of the wrong kind is refused with a plain text
// naming the argument.
std::string quoted(std::string_view key) {
    return "\"" + std::string(key) + "\"";
}

tracker_core::Result<const Json*, std::string> lookup_arg(const Json& args, std::string_view key) {
    if (!args.is_object())
        return err(std::string("command arguments must be an object"));
    const auto it = args.find(key);
    if (it == args.end() || it->is_null())
        return err("missing argument " + quoted(key));
    return &*it;
}

tracker_core::Result<tracker_core::Uuid, std::string> uuid_arg(const Json& args,
                                                               std::string_view key) {
    QUORVEL_TRY(value, lookup_arg(args, key));
    if (!value->is_string())
        return err("argument " + quoted(key) + " must be text");
    auto parsed = tracker_core::Uuid::parse(value->get<std::string>());
    if (!parsed)
        return err("argument " + quoted(key) + " is not a valid UUID: " + parsed.error());
    return parsed.value();
}

tracker_core::Result<bool, std::string> bool_arg(const Json& args, std::string_view key) {
    QUORVEL_TRY(value, lookup_arg(args, key));
    if (!value->is_boolean())
        return err("argument " + quoted(key) + " must be true or false");
    return value->get<bool>();
}

// Stores the description as the caption when the card still shows this block.
void annotate_latest_capture(AppHandle& app, const tracker_core::Uuid& block_id,
                             std::string description, LatestCaptureStore& latest_capture) {
    if (latest_capture.annotate(block_id, std::move(description)))
        app.emit("capture-taken", nullptr);
}

}  // namespace

std::string base64_encode(const tracker_core::Bytes& bytes) {
    const std::size_t size =
        sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(size, '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(size - 1);  // drop the terminating NUL
    return out;
}

nlohmann::ordered_json summary_request_body(const tracker_core::Uuid& contract_id,
                                            const std::string& image_base64,
                                            const std::optional<tracker_core::Uuid>& block_id) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    if (block_id)
        body["blockId"] = block_id->to_string();
    body["contractId"] = contract_id.to_string();
    body["image"] = image_base64;
    return body;
}

tracker_core::Result<std::string, std::string> request_summary(
    const token_refresh::Backend& backend, const tracker_core::Uuid& contract_id,
    const std::string& image_base64, const std::optional<tracker_core::Uuid>& block_id) {
    const std::string url =
        tracker_core::portal_endpoint(config::resolve_portal_url(), "/api/tracker/summarize");
    QUORVEL_TRY(answer,
                token_refresh::post_portal_json_with_refresh(
                    backend, url, summary_request_body(contract_id, image_base64, block_id)));
    if (answer.is_object()) {
        const auto it = answer.find("description");
        if (it != answer.end() && it->is_string())
            return it->get<std::string>();
    }
    return err(std::string(kNoDescription));
}

// Who did not say which application is in front: the platform's own name where the sentence
// was written for it, elsewhere (X11, Wayland) a neutral subject.
#if defined(__APPLE__)
constexpr const char* kFrontAppTeller = "macOS";
#else
constexpr const char* kFrontAppTeller = "The system";
#endif

std::string withheld_summary_message(const std::string& label) {
    if (label == kUnidentifiedApp) {
        return std::string(kFrontAppTeller) +
               " didn't say which app is in front, so Quorvel can't check it against your "
               "exclusion list. Click the window you want described and try again.";
    }
    if (label == kUncheckedApp) {
        return "Your settings file can't be read, so Quorvel can't check this screen against your "
               "exclusion list. Nothing is captured until that is fixed.";
    }
    return label + " is on your exclusion list, so it can't be captured.";
}

void summarize_capture(AppHandle& app, const tracker_core::Uuid& contract_id,
                       const tracker_core::Uuid& block_id, const tracker_core::Bytes& screenshot,
                       const config::SupabaseConfig& supabase,
                       const std::shared_ptr<tracker_core::TokenStore>& token_store,
                       const std::shared_ptr<LatestCaptureStore>& latest_capture,
                       const std::shared_ptr<std::mutex>& refresh_lock) {
    const tracker_core::SupabaseClient client(supabase.url, supabase.publishable_key);
    const token_refresh::Backend backend{client, *token_store, *refresh_lock};
    auto description = request_summary(backend, contract_id, base64_encode(screenshot), block_id);
    if (!description) {
        tracker_core::logger("app_lib::tick_loop")
            ->warn("per-capture summary failed for block {}: {}", block_id.to_string(),
                   description.error());
        return;
    }
    annotate_latest_capture(app, block_id, std::move(description).value(), *latest_capture);
}

void spawn_summary(AppHandle& app, tracker_core::Uuid contract_id, tracker_core::Uuid block_id,
                   tracker_core::Bytes screenshot, config::SupabaseConfig supabase,
                   std::shared_ptr<tracker_core::TokenStore> token_store,
                   std::shared_ptr<LatestCaptureStore> latest_capture,
                   std::shared_ptr<std::mutex> refresh_lock) {
    app.spawn([&app, contract_id, block_id, screenshot = std::move(screenshot),
               supabase = std::move(supabase), token_store = std::move(token_store),
               latest_capture = std::move(latest_capture), refresh_lock = std::move(refresh_lock)] {
        summarize_capture(app, contract_id, block_id, screenshot, supabase, token_store,
                          latest_capture, refresh_lock);
    });
}

tracker_core::Result<nlohmann::ordered_json, std::string> summarize_current_screen(
    const SharedState& state, AppHandle& app, const Json& args) {
    QUORVEL_TRY(contract_id, uuid_arg(args, "contractId"));
    QUORVEL_TRY(copy, copy_backend(state));

    const auto capture = app.screenshot_capture();
    const auto outcome = capture ? capture->capture(tracker_core::Uuid::new_v4())
                                 : tracker_core::CaptureOutcome::failed();
    if (const auto* withheld = std::get_if<tracker_core::CaptureOutcome::Withheld>(&outcome.value))
        return err(withheld_summary_message(withheld->label));
    const auto* captured = std::get_if<tracker_core::CaptureOutcome::Captured>(&outcome.value);
    if (captured == nullptr)
        return err(std::string(kCaptureFailed));

    const std::string image = base64_encode(captured->capture.screenshot_webp);
    const tracker_core::SupabaseClient& client = *copy.client;
    const token_refresh::Backend backend{client, *copy.token_store, *copy.refresh_lock};
    QUORVEL_TRY(description, request_summary(backend, contract_id, image, std::nullopt));
    return nlohmann::ordered_json(std::move(description));
}

tracker_core::Result<nlohmann::ordered_json, std::string> set_ai_summary_enabled(
    const SharedState& state, const Json& args) {
    QUORVEL_TRY(contract_id, uuid_arg(args, "contractId"));
    QUORVEL_TRY(enabled, bool_arg(args, "enabled"));
    QUORVEL_TRY(copy, copy_backend(state));

    const std::string url = tracker_core::portal_endpoint(
        config::resolve_portal_url(), "/api/tracker/contracts/" + contract_id.to_string());
    const tracker_core::SupabaseClient& client = *copy.client;
    const token_refresh::Backend backend{client, *copy.token_store, *copy.refresh_lock};
    nlohmann::ordered_json body = {{"aiSummaryEnabled", enabled}};
    QUORVEL_TRY(answer, token_refresh::patch_portal_json_with_refresh(backend, url, body));
    (void)answer;
    copy.ai_summary_enabled->store(enabled);
    return nlohmann::ordered_json(nullptr);
}

}  // namespace app_lib
