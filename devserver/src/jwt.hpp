#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tracker_core/result.hpp>

namespace devserver {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The text of a string member, or "" when the member is missing or not a string.
std::string text_member(const nlohmann::json& object, const char* key);

// URL-safe Base64 without padding, as JOSE uses it.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// An ECDSA P-256 key that signs compact JWS tokens with ES256, as an auth service with
// asymmetric signing keys does, and publishes its public half as a JWK.
class JwtKey {
  public:
    // Reads a PEM private key, which must be an EC key on P-256.
    static tracker_core::Result<JwtKey, std::string> from_pem_file(
        const std::filesystem::path& file);
    // Reads the key in `file`; when there is none yet, generates one and writes it there
    // readable by its owner only.
    static tracker_core::Result<JwtKey, std::string> load_or_create(
        const std::filesystem::path& file);

    // The RFC 7638 thumbprint of the public key; the "kid" of every token and of the JWK.
    const std::string& kid() const { return kid_; }
    // {"kty":"EC","crv":"P-256","x","y","kid","alg":"ES256","use":"sig",...}
    const nlohmann::json& public_jwk() const { return jwk_; }

    // Header {"alg":"ES256","kid","typ":"JWT"} and the given claims, signed.
    std::string sign(const nlohmann::json& claims) const;
    // The claims of a token this key signed (header alg ES256 and this kid, a valid
    // signature, a JSON object as payload); nullopt for anything else. Claims are not
    // checked here.
    std::optional<nlohmann::json> verify(std::string_view token) const;

  private:
    explicit JwtKey(PkeyPtr key);
    PkeyPtr key_;
    std::string kid_;
    nlohmann::json jwk_;
};

}  // namespace devserver
