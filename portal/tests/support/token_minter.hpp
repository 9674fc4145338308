/*
 * Creates fresh key pairs for each TokenMinter and builds compact JWTs by hand: header and claims
 * are dumped as JSON, base64url-encoded, joined by a dot and signed. jwks() publishes the public
 * halves of two of the keys; the third is left out, so what it signs can't be verified with that
 * set. A test usually takes claims(), changes what it wants to try and passes the result to one of
 * the signing methods. Tokens from one minter don't verify against the JWKS of another.
 */
#pragma once
// Signing keys made by a test, their JWKS, and tokens signed with them in the forms the auth
// service issues (ES256, RS256, HS256), plus the forged forms an attacker would send.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace portal_test {

// The encoded length from libsodium includes the terminating zero, which is cut off at the end.
// Without padding, 32 bytes give 43 characters; an empty input gives an empty string.
inline std::string b64url(const std::string& bytes) {
    std::string out(
        sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(out.find('\0'));
    return out;
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads one number of a key as big-endian bytes. `pad` is a minimum length filled with zeros on
// the left: a P-256 coordinate that fits in 31 bytes still gives 32, the fixed size a JWK
// requires. With pad 0 the shortest form results, as the RSA values need: the usual exponent 65537
// gives the bytes 01 00 01.
inline std::string bn_bytes(const EVP_PKEY* key, const char* name, int pad = 0) {
    BIGNUM* bn = nullptr;
    // With bn null, OpenSSL allocates the number itself and the caller owns it, hence the BN_free
    // below.
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        throw std::runtime_error("no key parameter");
    std::string out(static_cast<std::size_t>(std::max(pad, BN_num_bytes(bn))), '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
    BN_free(bn);
    return out;
}

inline std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Keys and a token factory. `issuer` is "<SUPABASE_URL>/auth/v1".
class TokenMinter {
  public:
    // The key generator is a variadic C function, so its arguments aren't converted: the RSA size
    // has to be cast to size_t. A failure gives a null key, which is checked here once so that the
    // other methods can rely on all three.
    explicit TokenMinter(std::string issuer)
        : issuer_(std::move(issuer)),
          ec_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")),
          rsa_(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))),
          other_ec_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
        if (!ec_ || !rsa_ || !other_ec_)
            throw std::runtime_error("key generation failed");
    }

    static constexpr const char* kEcKid = "test-ec-key";
    static constexpr const char* kRsaKid = "test-rsa-key";

    // The public keys in JWKS form, as the auth service serves them.
    nlohmann::json jwks() const {
        return {{"keys",
                 {{{"kty", "EC"},
                   {"crv", "P-256"},
                   {"alg", "ES256"},
                   {"use", "sig"},
                   {"kid", kEcKid},
                   {"key_ops", {"verify"}},
                   {"x", b64url(bn_bytes(ec_.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32))},
                   {"y", b64url(bn_bytes(ec_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32))}},
                  {{"kty", "RSA"},
                   {"alg", "RS256"},
                   {"use", "sig"},
                   {"kid", kRsaKid},
                   {"n", b64url(bn_bytes(rsa_.get(), OSSL_PKEY_PARAM_RSA_N))},
                   {"e", b64url(bn_bytes(rsa_.get(), OSSL_PKEY_PARAM_RSA_E))}}}}};
    }

    // The EC key's public half in PEM, the text a key-confusion attack signs HS256 with.
    std::string ec_public_pem() const { return public_pem(ec_.get()); }

    // The claims of a fresh user token for `sub` in auth session `session`.
    nlohmann::json claims(const std::string& sub, const std::string& session) const {
        // The time is read once so that the lifetime is exactly an hour: iat 1000 goes with exp
        // 4600. The object is returned by value, so a caller can change or erase claims before
        // signing.
        const auto now = now_secs();
        return {{"iss", issuer_},
                {"sub", sub},
                {"aud", "authenticated"},
                {"exp", now + 3600},
                {"iat", now},
                {"role", "authenticated"},
                {"aal", "aal1"},
                {"session_id", session},
                {"email", "user@quorvel.test"},
                {"is_anonymous", false}};
    }

    // The kid only changes the header; the signing key stays ec_. Another kid thus gives a
    // correctly signed token that names a key the JWKS doesn't have.
    std::string es256(const nlohmann::json& claims, const std::string& kid = kEcKid) const {
        return sign_asym({{"alg", "ES256"}, {"typ", "JWT"}, {"kid", kid}}, claims, ec_.get(), true);
    }
    // Signed with a key that is not in the JWKS, under the JWKS key's kid.
    std::string es256_forged(const nlohmann::json& claims) const {
        return sign_asym({{"alg", "ES256"}, {"typ", "JWT"}, {"kid", kEcKid}}, claims,
                         other_ec_.get(), true);
    }
    std::string rs256(const nlohmann::json& claims, const std::string& kid = kRsaKid) const {
        return sign_asym({{"alg", "RS256"}, {"typ", "JWT"}, {"kid", kid}}, claims, rsa_.get(),
                         false);
    }
    // An RSA signature under the EC key's kid (alg and key type do not fit).
    std::string rs256_under_ec_kid(const nlohmann::json& claims) const {
        return sign_asym({{"alg", "RS256"}, {"typ", "JWT"}, {"kid", kEcKid}}, claims, rsa_.get(),
                         false);
    }
    // Takes the whole header from the caller, so alg and kid can be set to anything while the
    // signature remains HMAC-SHA256. The secret is used as raw bytes, so a PEM text counts with
    // its line breaks.
    static std::string hs256(const nlohmann::json& header, const nlohmann::json& claims,
                             const std::string& secret) {
        const std::string signed_part = b64url(header.dump()) + "." + b64url(claims.dump());
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac,
             &len);
        return signed_part + "." + b64url(std::string(reinterpret_cast<char*>(mac), len));
    }
    // The final dot stays although the signature is empty, so the token still has three parts.
    static std::string unsigned_token(const nlohmann::json& claims) {
        return b64url(nlohmann::json{{"alg", "none"}, {"typ", "JWT"}}.dump()) + "." +
               b64url(claims.dump()) + ".";
    }

  private:
    static std::string public_pem(EVP_PKEY* key) {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        char* data = nullptr;
        // The pointer leads into the BIO's own memory, so the text is copied before the BIO is
        // freed.
        const long len = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(len));
        BIO_free(bio);
        return out;
    }

    // `ecdsa` must fit the type of the key, since it decides whether the signature is converted.
    // For the RSA key OpenSSL's default padding, PKCS #1 v1.5, is the one RS256 uses.
    static std::string sign_asym(const nlohmann::json& header, const nlohmann::json& claims,
                                 EVP_PKEY* key, bool ecdsa) {
        const std::string signed_part = b64url(header.dump()) + "." + b64url(claims.dump());
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::size_t len = 0;
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
        // With no buffer this call only reports the largest possible length; the second call signs
        // and sets the real one. An ECDSA signature in DER varies in length, so the resize below
        // is needed, while a 2048-bit RSA signature has 256 bytes.
        EVP_DigestSign(ctx, nullptr, &len,
                       reinterpret_cast<const unsigned char*>(signed_part.data()),
                       signed_part.size());
        std::vector<unsigned char> sig(len);
        EVP_DigestSign(ctx, sig.data(), &len,
                       reinterpret_cast<const unsigned char*>(signed_part.data()),
                       signed_part.size());
        EVP_MD_CTX_free(ctx);
        sig.resize(len);
        std::string raw;
        if (ecdsa) {
            // DER to the JWS form r || s.
            const unsigned char* p = sig.data();
            // Parsing moves the pointer it is given forward, so it gets the copy p. The numbers
            // read from the parsed signature still belong to it, and only the signature itself is
            // freed.
            ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
            raw.assign(64, '\0');
            // r and s are each padded to 32 bytes, so s starts at byte 32 even when r is shorter.
            BN_bn2binpad(ECDSA_SIG_get0_r(parsed), reinterpret_cast<unsigned char*>(raw.data()),
                         32);
            BN_bn2binpad(ECDSA_SIG_get0_s(parsed),
                         reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
            ECDSA_SIG_free(parsed);
        } else {
            raw.assign(sig.begin(), sig.end());
        }
        return signed_part + "." + b64url(raw);
    }

    std::string issuer_;
    Pkey ec_;
    Pkey rsa_;
    // Absent from jwks(); it exists for es256_forged alone.
    Pkey other_ec_;
};

}  // namespace portal_test
