#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_handle.hpp"
#include "state/state.hpp"
#include "tracker_core/result.hpp"

// Signing in through the default browser: a random state ties the deep-link callback to the
// request that started it; the callback's one-time token hash is exchanged for the pair.
namespace app_lib::auth_link {

inline constexpr std::string_view kCallbackPrefix = "com.quorvel.app://auth/callback?";
inline constexpr std::size_t kNonceLength = 32;

// A parsed callback, both values percent-decoded.
struct Callback {
    std::string token_hash;
    std::string state;
    bool operator==(const Callback&) const = default;
};

// Why a deep link was refused.
enum class CallbackError { NotAnAuthCallback, MissingTokenHash, MissingState, StateMismatch };

// The case name.
std::string_view to_text(CallbackError error);

// 32 characters from the URL-safe 64-letter alphabet, drawn from the system CSPRNG.
std::string generate_nonce();

// Checks the prefix, reads "token_hash" and "state" (last occurrence wins), decodes them and
// compares the state with the expected nonce.
tracker_core::Result<Callback, CallbackError> parse_callback(
    std::string_view url, const std::optional<std::string>& expected);

// Opens a URL in the default browser.
using UrlOpener = std::function<tracker_core::Status<std::string>(std::string_view url)>;

using CommandResult = tracker_core::Result<nlohmann::ordered_json, std::string>;

// Stores a fresh nonce as the pending sign-in and answers the portal's authorisation URL.
// When an opener is given the URL is also opened with it.
CommandResult begin_browser_auth(const SharedState& state, const UrlOpener& open_url = {});

// Forgets the pending sign-in; a later callback fails with StateMismatch.
CommandResult cancel_browser_auth(const SharedState& state);

// "session" when a pair is stored, else null. Makes no request.
CommandResult check_session(const SharedState& state);

// Releases the device session (when signed in) and deletes the stored pair; null.
CommandResult sign_out(const SharedState& state);

// Handles one delivered deep link: consumes the pending nonce, exchanges the token hash,
// stores and reads back the pair, registers the device session, and emits "auth-completed".
// Answers what the event said: success, or the failure text. Something thrown on the way is
// such a failure too ("sign-in failed: " and its text), so the event is always sent.
tracker_core::Status<std::string> complete_browser_auth(const SharedState& state, AppHandle& app,
                                                        const std::string& url);

}  // namespace app_lib::auth_link
