// What the token service and the keychain hand back: token-pair JSON, the token endpoints'
// answers and their refusals. A stored pair written back reads as the same pair.

#include "fuzz_check.hpp"
#include "tracker_core/supabase.hpp"
#include "tracker_core/token_pair.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = quorvel_fuzz::as_text(data, size);
    if (const auto pair = tracker_core::token_pair_from_json_text(text)) {
        const auto again =
            tracker_core::token_pair_from_json_text(tracker_core::to_json_text(*pair));
        FUZZ_CHECK(again.ok() && *again == *pair);
    }
    if (const auto auth = tracker_core::auth_response_from_json_text(text)) {
        (void)tracker_core::expiry_after(tracker_core::Instant{}, auth->expires_in);
    }
    for (const std::uint16_t status : {std::uint16_t{400}, std::uint16_t{401}}) {
        const auto error = tracker_core::SupabaseError::status_error(status, std::string(text));
        const bool refused = error.is_refused_grant();
        FUZZ_CHECK(!refused || status == 400);
        (void)error.message();
    }
    return 0;
}
