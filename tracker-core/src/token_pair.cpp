/*
 * Turns a token pair into JSON text and back, and reads the account id out of an access token.
 * Both directions use the same three string fields, with the expiry as RFC 3339 text. Reading
 * reports the first problem it meets as a message, while the account lookup returns nothing when
 * any step fails.
 */
#include "tracker_core/token_pair.hpp"

#include <sodium.h>

#include <vector>

#include "tracker_core/uuid.hpp"

namespace tracker_core {

nlohmann::ordered_json to_json(const TokenPair& pair) {
    nlohmann::ordered_json out;
    out["access_token"] = pair.access_token;
    out["refresh_token"] = pair.refresh_token;
    out["expires_at"] = format_rfc3339_z(pair.expires_at);
    return out;
}

std::string to_json_text(const TokenPair& pair) {
    return to_json(pair).dump();
}

Result<TokenPair, std::string> token_pair_from_json_text(std::string_view text) {
    const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded())
        return err(std::string("expected a JSON object"));
    if (!doc.is_object())
        return err(std::string("invalid type: expected a token pair object"));
    // Proves that each key exists and holds a string before the const `doc[...]` reads below,
    // which have no defined result for a missing key.
    for (const char* key : {"access_token", "refresh_token", "expires_at"}) {
        const auto it = doc.find(key);
        if (it == doc.end())
            return err("missing field `" + std::string(key) + "`");
        if (!it->is_string())
            return err("invalid type for `" + std::string(key) + "`: expected a string");
    }
    auto expires = parse_rfc3339_instant(doc["expires_at"].get<std::string>());
    if (!expires)
        return err("invalid `expires_at`: " + expires.error());
    return TokenPair{doc["access_token"].get<std::string>(),
                     doc["refresh_token"].get<std::string>(), *expires};
}

std::optional<std::string> account_of_access_token(std::string_view access_token) {
    // Without a first dot, npos is carried into `second`, so one test covers both. For "h.p.s" the
    // dots are at 1 and 3 and the payload is "p".
    const std::size_t first = access_token.find('.');
    const std::size_t second =
        first == std::string_view::npos ? first : access_token.find('.', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    const std::string_view payload = access_token.substr(first + 1, second - first - 1);
    // Base64 shrinks when decoded, four characters to three bytes, so the payload's own size is
    // always enough.
    std::vector<unsigned char> bytes(payload.size());
    std::size_t length = 0;
    if (sodium_init() < 0 ||
        sodium_base642bin(bytes.data(), bytes.size(), payload.data(), payload.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
        return std::nullopt;
    }
    const auto claims =
        nlohmann::json::parse(bytes.begin(), bytes.begin() + static_cast<long>(length), nullptr,
                              /*allow_exceptions=*/false);
    if (!claims.is_object() || !claims.contains("sub") || !claims.at("sub").is_string())
        return std::nullopt;
    const auto id = Uuid::parse(claims.at("sub").get<std::string>());
    if (!id)
        return std::nullopt;
    // Printing the parsed id again gives one spelling, lower case with hyphens, whatever form the
    // claim used.
    return id->to_string();
}

}  // namespace tracker_core
