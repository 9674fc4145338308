#include "sync/auth_link.hpp"

#include <sodium.h>

#include <stdexcept>
#include <utility>

#include "account/config.hpp"
#include "sync/sync_loop.hpp"
#include "tracker_core/logging.hpp"
#include "tracker_core/portal.hpp"
#include "tracker_core/supabase.hpp"
#include "tracker_core/text.hpp"

namespace app_lib::auth_link {
namespace {

constexpr std::string_view kNonceAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr const char* kNotPersisted =
    "Signed in, but the session could not be saved to your keychain.";

std::shared_ptr<spdlog::logger> log() {
    return tracker_core::logger("app_lib::commands");
}

std::string decoded_or_raw(std::string_view raw) {
    std::string decoded = tracker_core::percent_decode(raw);
    return tracker_core::is_valid_utf8(decoded) ? decoded : std::string(raw);
}

tracker_core::Status<std::string> fail(AppHandle& app, std::string text) {
    app.emit("auth-completed", nlohmann::ordered_json{{"ok", false}, {"error", text}});
    return tracker_core::err(std::move(text));
}

}  // namespace

std::string_view to_text(CallbackError error) {
    switch (error) {
        case CallbackError::NotAnAuthCallback:
            return "NotAnAuthCallback";
        case CallbackError::MissingTokenHash:
            return "MissingTokenHash";
        case CallbackError::MissingState:
            return "MissingState";
        case CallbackError::StateMismatch:
            return "StateMismatch";
    }
    return "StateMismatch";
}

std::string generate_nonce() {
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
    std::string nonce(kNonceLength, '\0');
    for (auto& c : nonce) {
        c = kNonceAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kNonceAlphabet.size()))];
    }
    return nonce;
}

tracker_core::Result<Callback, CallbackError> parse_callback(
    std::string_view url, const std::optional<std::string>& expected) {
    if (url.substr(0, kCallbackPrefix.size()) != kCallbackPrefix)
        return tracker_core::err(CallbackError::NotAnAuthCallback);
    std::string_view query = url.substr(kCallbackPrefix.size());

    std::optional<std::string_view> raw_state;
    std::optional<std::string_view> raw_hash;
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
            const std::string_view name = piece.substr(0, eq);
            if (name == "state")
                raw_state = piece.substr(eq + 1);
            else if (name == "token_hash")
                raw_hash = piece.substr(eq + 1);
        }
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }

    if (!raw_hash || raw_hash->empty())
        return tracker_core::err(CallbackError::MissingTokenHash);
    if (!raw_state || raw_state->empty())
        return tracker_core::err(CallbackError::MissingState);
    Callback callback{decoded_or_raw(*raw_hash), decoded_or_raw(*raw_state)};
    if (!expected || *expected != callback.state)
        return tracker_core::err(CallbackError::StateMismatch);
    return callback;
}

CommandResult begin_browser_auth(const SharedState& state, const UrlOpener& open_url) {
    const std::string nonce = generate_nonce();
    {
        auto locked = state->lock();
        if (!locked)
            return tracker_core::err(locked.error());
        (*locked)->pending_auth_state->begin(nonce);
    }
    const std::string url = config::resolve_portal_url() + "/portal/authorize?state=" + nonce;
    if (open_url) {
        if (auto opened = open_url(url); !opened)
            return tracker_core::err(opened.error());
    }
    return nlohmann::ordered_json(url);
}

CommandResult cancel_browser_auth(const SharedState& state) {
    auto locked = state->lock();
    if (!locked)
        return tracker_core::err(locked.error());
    (*locked)->pending_auth_state->cancel();
    return nlohmann::ordered_json(nullptr);
}

CommandResult check_session(const SharedState& state) {
    std::shared_ptr<tracker_core::TokenStore> store;
    {
        auto locked = state->lock();
        if (!locked)
            return nlohmann::ordered_json(nullptr);
        store = (*locked)->token_store;
    }
    // The secret store is read outside the state's lock, which the GUI thread takes.
    if (!store->load())
        return nlohmann::ordered_json(nullptr);
    return nlohmann::ordered_json("session");
}

CommandResult sign_out(const SharedState& state) {
    std::shared_ptr<tracker_core::TokenStore> store;
    std::optional<tracker_core::TokenPair> pair;
    {
        auto locked = state->lock();
        if (!locked)
            return tracker_core::err(locked.error());
        store = (*locked)->token_store;
    }
    pair = store->load();
    if (pair) {
        auto released =
            tracker_core::release_device_session(config::resolve_portal_url(), pair->access_token);
        if (!released) {
            log()->warn("could not release this device session on sign-out: {}",
                        released.error().message());
        }
    }
    std::shared_ptr<tracker_core::RefreshLock> refresh_lock;
    {
        auto locked = state->lock();
        if (!locked)
            return tracker_core::err(locked.error());
        refresh_lock = (*locked)->refresh_lock;
    }
    // Outside the state lock: a renewal may hold the refresh lock across a request.
    sync_loop::clear_tokens(*store, *refresh_lock);
    return nlohmann::ordered_json(nullptr);
}

namespace {

tracker_core::Status<std::string> complete(const SharedState& state, AppHandle& app,
                                           const std::string& url) {
    std::optional<std::string> expected;
    config::SupabaseConfig supabase;
    std::shared_ptr<tracker_core::TokenStore> store;
    std::shared_ptr<tracker_core::OfflineQueue> queue;
    {
        auto locked = state->lock();
        if (!locked)
            return fail(app, locked.error());
        expected = (*locked)->pending_auth_state->take();
        supabase = (*locked)->supabase;
        store = (*locked)->token_store;
        queue = (*locked)->queue;
    }

    auto callback = parse_callback(url, expected);
    if (!callback)
        return fail(app, std::string(to_text(callback.error())));

    const tracker_core::SupabaseClient client(supabase.url, supabase.publishable_key);
    auto pair = client.verify_token_hash(callback->token_hash);
    if (!pair)
        return fail(app, pair.error().message());

    store->save(*pair);
    if (!store->load()) {
        log()->error("tokens were saved but could not be read back; sign-in did not persist");
        return fail(app, kNotPersisted);
    }
    // The account that signed in may be another one: blocks closed from now on wait for the
    // next pass to learn it, and are then given to it.
    queue->set_account(std::nullopt);
    // What the backend refused before may pass for this sign-in: the next pass tries it.
    if (auto cleared = queue->retry_refused(); !cleared) {
        log()->warn("could not retry refused blocks: {}", cleared.error().message());
    }

    auto registered =
        tracker_core::check_device_session(config::resolve_portal_url(), pair->access_token);
    if (!registered) {
        log()->warn("could not register this device session at sign-in: {}",
                    registered.error().message());
    }
    log()->info("browser sign-in completed and the session was read back successfully");
    app.emit("auth-completed", nlohmann::ordered_json{{"ok", true}, {"error", nullptr}});
    return tracker_core::ok_unit;
}

}  // namespace

tracker_core::Status<std::string> complete_browser_auth(const SharedState& state, AppHandle& app,
                                                        const std::string& url) {
    // The popover waits for "auth-completed": a failure of any kind still sends it.
    try {
        return complete(state, app, url);
    } catch (const std::exception& e) {
        log()->error("browser sign-in failed: {}", e.what());
        return fail(app, std::string("sign-in failed: ") + e.what());
    } catch (...) {
        log()->error("browser sign-in failed");
        return fail(app, "sign-in failed");
    }
}

}  // namespace app_lib::auth_link
