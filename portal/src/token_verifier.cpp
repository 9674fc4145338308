/*
 * Turns a JWKS document into usable public keys and checks a signed JWT against them, signature
 * first and claims after. A token is split and decoded into a Form; its header picks the algorithm
 * and key, and its payload becomes Claims once the signature has matched. A caller can ask
 * key_needed which "kid" a token names, see that its KeySet holds that key, and then call
 * verify_token. Nothing is kept between calls: keys, secret, issuer and current time come in as
 * arguments.
 */
#include "token_verifier.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <tracker_core/uuid.hpp>
#include <vector>

namespace portal {
namespace {

using tracker_core::err;
using Bytes = std::vector<unsigned char>;

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Strict Base64url without padding, as JOSE writes it.
std::optional<Bytes> base64url(std::string_view text) {
    // Four characters give three bytes, and the spare 3 cover rounding: 86 characters of an ES256
    // signature get 64 + 3 = 67 bytes, later cut to the 64 decoded.
    Bytes out(text.size() * 3 / 4 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // Because an end pointer is passed, sodium reports success even when it stops at a foreign
    // character, so end must be compared too; otherwise "abcd!x" would pass as "abcd". Empty text
    // succeeds with no bytes.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// Parses with exceptions off, so broken JSON comes back as a discarded value. Arrays and plain
// values are refused too, since callers look members up by name.
std::optional<nlohmann::json> json_part(std::string_view text) {
    const auto bytes = base64url(text);
    if (!bytes)
        return std::nullopt;
    auto parsed = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

// Last step of ec_key and rsa_key. The builder only points at the values pushed into it until
// OSSL_PARAM_BLD_to_param copies them, so both callers keep those values alive as locals across
// this call. Null means some step failed.
std::shared_ptr<EVP_PKEY> key_from_params(const char* type, OSSL_PARAM_BLD* bld) {
    Params params(OSSL_PARAM_BLD_to_param(bld));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
        return nullptr;
    }
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

std::optional<Bytes> member_bytes(const nlohmann::json& jwk, const char* name) {
    // The contains test must come first: operator[] on a const json object needs the member to
    // exist. Missing, non-string and badly encoded members all give nullopt.
    if (!jwk.contains(name) || !jwk[name].is_string())
        return std::nullopt;
    return base64url(jwk[name].get_ref<const std::string&>());
}

std::shared_ptr<EVP_PKEY> ec_key(const nlohmann::json& jwk) {
    if (jwk.value("crv", "") != "P-256")
        return nullptr;
    const auto x = member_bytes(jwk, "x");
    const auto y = member_bytes(jwk, "y");
    // Coordinates must come at full width, leading zeros included: a 31-byte x would shift y in
    // the point built below, which is one marker byte, x and y, 1 + 32 + 32 = 65 bytes.
    if (!x || !y || x->size() != 32 || y->size() != 32)
        return nullptr;
    Bytes point{0x04};
    point.insert(point.end(), x->begin(), x->end());
    point.insert(point.end(), y->begin(), y->end());
    ParamBld bld(OSSL_PARAM_BLD_new());
    char group[] = "prime256v1";
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                          point.size())) {
        return nullptr;
    }
    // EVP_PKEY_fromdata checks that the point lies on the curve.
    return key_from_params("EC", bld.get());
}

std::shared_ptr<EVP_PKEY> rsa_key(const nlohmann::json& jwk) {
    const auto n = member_bytes(jwk, "n");
    const auto e = member_bytes(jwk, "e");
    if (!n || !e || n->empty() || e->empty())
        return nullptr;
    Bignum bn_n(BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr));
    Bignum bn_e(BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr));
    // Bits count from the highest one set, so leading zeros do not lengthen a short modulus: 256
    // bytes starting with 0x7f make 2047 bits and are refused.
    if (!bn_n || !bn_e || BN_num_bits(bn_n.get()) < 2048)
        return nullptr;
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
        return nullptr;
    }
    return key_from_params("RSA", bld.get());
}

// Serves ES256 and RS256, which both hash with SHA-256; the key's type picks the scheme, so the
// caller must have matched key and alg before. The signature is DER for an EC key and the token's
// own bytes for RSA. OpenSSL reports mismatch and failure as 0 or negative, hence the comparison
// with 1.
bool digest_verify(EVP_PKEY* key, std::string_view signed_part, const Bytes& signature) {
    MdCtx ctx(EVP_MD_CTX_new());
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(signed_part.data()),
                            signed_part.size()) == 1;
}

// JWS carries an ES256 signature as r || s (32 bytes each); OpenSSL wants DER.
std::optional<Bytes> ecdsa_der(const Bytes& raw) {
    if (raw.size() != 64)
        return std::nullopt;
    EcdsaSig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes r and s over only on success. On failure they still belong to this
    // function and are freed here; BN_free accepts null for one that was not made.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return std::nullopt;
    }
    // With der null, i2d_ECDSA_SIG allocates the buffer itself, so it is copied out and released
    // with OPENSSL_free.
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(sig.get(), &der);
    if (len <= 0)
        return std::nullopt;
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

bool hs256_matches(const std::string& secret, std::string_view signed_part,
                   const Bytes& signature) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac,
             &mac_len) == nullptr) {
        return false;
    }
    // The length is compared first so that a short signature is not read past its end.
    // CRYPTO_memcmp takes equally long wherever the bytes differ, so timing does not show how much
    // of a guess was right.
    return signature.size() == mac_len && CRYPTO_memcmp(mac, signature.data(), mac_len) == 0;
}

// The header proposes the algorithm; the configured secret or the stored key must then agree. An
// alg other than the three handled here, "none" included, ends as UnsupportedAlg before any "kid"
// is looked up.
tracker_core::Status<TokenError> check_signature(const nlohmann::json& header,
                                                 std::string_view signed_part,
                                                 const Bytes& signature, const KeySet& keys,
                                                 const VerifyRules& rules) {
    if (!header.contains("alg") || !header["alg"].is_string())
        return err(TokenError::Malformed);
    const std::string alg = header["alg"];
    if (alg == "HS256") {
        // Only ever the configured secret: a public key is never an HMAC key.
        if (!rules.hs256_secret || rules.hs256_secret->empty())
            return err(TokenError::UnsupportedAlg);
        if (!hs256_matches(*rules.hs256_secret, signed_part, signature))
            return err(TokenError::BadSignature);
        return tracker_core::ok_unit;
    }
    if (alg != "ES256" && alg != "RS256")
        return err(TokenError::UnsupportedAlg);
    if (!header.contains("kid") || !header["kid"].is_string())
        return err(TokenError::UnknownKey);
    const auto found = keys.find(header["kid"].get<std::string>());
    if (found == keys.end())
        return err(TokenError::UnknownKey);
    const PublicKey& key = found->second;
    const auto wanted = alg == "ES256" ? PublicKey::Type::Ec : PublicKey::Type::Rsa;
    // An ES256 token naming an RSA key stops here, before OpenSSL sees the key. A key without an
    // alg is held to its type alone; one with an alg must match it exactly.
    if (key.type != wanted || (!key.alg.empty() && key.alg != alg))
        return err(TokenError::KeyMismatch);
    if (alg == "ES256") {
        const auto der = ecdsa_der(signature);
        if (!der || !digest_verify(key.key.get(), signed_part, *der))
            return err(TokenError::BadSignature);
        return tracker_core::ok_unit;
    }
    if (!digest_verify(key.key.get(), signed_part, signature))
        return err(TokenError::BadSignature);
    return tracker_core::ok_unit;
}

// Takes a single string or an array with at least one matching item; an empty array fits nothing.
bool audience_fits(const nlohmann::json& aud) {
    if (aud.is_string())
        return aud == "authenticated";
    if (!aud.is_array())
        return false;
    for (const auto& item : aud) {
        if (item.is_string() && item == "authenticated")
            return true;
    }
    return false;
}

// The text must survive parsing and printing unchanged, so a spelling that parses but is not
// canonical, such as upper-case digits, is refused, not rewritten. Ids can then be compared as
// plain strings.
std::optional<std::string> canonical_uuid(const nlohmann::json& value) {
    if (!value.is_string())
        return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    const auto parsed = tracker_core::Uuid::parse(text);
    if (!parsed || parsed->to_string() != text)
        return std::nullopt;
    return text;
}

// Claims are tested in a fixed order, so the first failing one names the error. Each is looked for
// with contains first, because operator[] on this non-const json would add a null member, which
// would end up in raw.
tracker_core::Result<Claims, TokenError> check_claims(nlohmann::json payload,
                                                      const VerifyRules& rules) {
    // NumericDate as the auth service writes it: whole seconds.
    if (!payload.contains("exp") || !payload["exp"].is_number_integer())
        return err(TokenError::Malformed);
    // Non-negative numbers are parsed as unsigned, so one too large for int64 is capped instead of
    // wrapping negative: 18446744073709551615 becomes 9223372036854775807.
    const auto exp = payload["exp"].is_number_unsigned()
                         ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                               payload["exp"].get<std::uint64_t>(), INT64_MAX))
                         : payload["exp"].get<std::int64_t>();
    // The second named by exp is already too late: with now at 1000, exp 1000 is refused and 1001
    // passes.
    if (exp <= rules.now)
        return err(TokenError::Expired);
    if (payload.contains("nbf") &&
        (!payload["nbf"].is_number_integer() || payload["nbf"].get<std::int64_t>() > rules.now))
        return err(TokenError::Expired);
    if (!payload.contains("aud") || !audience_fits(payload["aud"]))
        return err(TokenError::WrongAudience);
    if (!payload.contains("iss") || payload["iss"] != rules.issuer)
        return err(TokenError::WrongIssuer);
    if (!payload.contains("role") || payload["role"] != "authenticated")
        return err(TokenError::WrongRole);
    const auto sub = payload.contains("sub") ? canonical_uuid(payload["sub"]) : std::nullopt;
    if (!sub)
        return err(TokenError::BadSubject);
    Claims claims;
    claims.sub = *sub;
    claims.exp = exp;
    // Optional, but not ignored when present: a value that is null or no canonical UUID refuses
    // the token.
    if (payload.contains("session_id")) {
        claims.session_id = canonical_uuid(payload["session_id"]);
        if (!claims.session_id)
            return err(TokenError::Malformed);
    }
    claims.raw = std::move(payload);
    return claims;
}

struct Parts {
    std::string_view header, payload, signature, signed_part;
};

// Needs exactly two dots. In "aa.bb.cc" they sit at 2 and 5, giving "aa", "bb", "cc" and the
// signed_part "aa.bb". Empty parts pass here; an empty header or payload then fails as JSON. The
// views point into token.
std::optional<Parts> split(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos)
        return std::nullopt;
    const auto second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return std::nullopt;
    return Parts{token.substr(0, first), token.substr(first + 1, second - first - 1),
                 token.substr(second + 1), token.substr(0, second)};
}

// A token's decoded parts, before any key or claim is looked at.
struct Form {
    nlohmann::json header, payload;
    Bytes signature;
    // Still a view into the caller's token, unlike the decoded members, so that text must outlive
    // the Form.
    std::string_view signed_part;
};

tracker_core::Result<Form, TokenError> read_form(std::string_view token) {
    // Supabase's tokens are a few hundred bytes; a huge one is refused before any work.
    if (token.size() > 16 * 1024)
        return err(TokenError::Malformed);
    const auto parts = split(token);
    if (!parts)
        return err(TokenError::Malformed);
    auto header = json_part(parts->header);
    auto payload = json_part(parts->payload);
    auto signature = base64url(parts->signature);
    if (!header || !payload || !signature)
        return err(TokenError::Malformed);
    // "crit" names extensions a verifier has to understand; none are handled here, so its presence
    // alone refuses the token.
    if (header->contains("crit"))
        return err(TokenError::UnsupportedAlg);
    return Form{std::move(*header), std::move(*payload), std::move(*signature), parts->signed_part};
}

}  // namespace

std::string_view token_error_text(TokenError error) {
    switch (error) {
        case TokenError::Malformed:
            return "the token is malformed";
        case TokenError::UnsupportedAlg:
            return "the token's algorithm is not accepted";
        case TokenError::UnknownKey:
            return "the token's signing key is unknown";
        case TokenError::KeyMismatch:
            return "the token's algorithm does not fit its key";
        case TokenError::BadSignature:
            return "the token's signature is wrong";
        case TokenError::Expired:
            return "the token has expired";
        case TokenError::WrongAudience:
            return "the token is not for authenticated users";
        case TokenError::WrongIssuer:
            return "the token was issued elsewhere";
        case TokenError::WrongRole:
            return "the token's role is not authenticated";
        case TokenError::BadSubject:
            return "the token's subject is not a user id";
    }
    return "the token was refused";
}

tracker_core::Result<KeySet, std::string> parse_jwks(std::string_view document) {
    const auto parsed = nlohmann::json::parse(document, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("keys") ||
        !parsed["keys"].is_array()) {
        return err(std::string("the JWKS is not a JSON object with a keys array"));
    }
    KeySet keys;
    for (const auto& jwk : parsed["keys"]) {
        if (!jwk.is_object() || !jwk.contains("kid") || !jwk["kid"].is_string() ||
            jwk.contains("d") || (jwk.contains("use") && jwk["use"] != "sig")) {
            continue;
        }
        PublicKey key;
        key.alg = jwk.contains("alg") && jwk["alg"].is_string() ? jwk["alg"].get<std::string>()
                                                                : std::string();
        const std::string kty = jwk.value("kty", "");
        if (kty == "EC" && (key.alg.empty() || key.alg == "ES256")) {
            key.type = PublicKey::Type::Ec;
            key.key = ec_key(jwk);
        } else if (kty == "RSA" && (key.alg.empty() || key.alg == "RS256")) {
            key.type = PublicKey::Type::Rsa;
            key.key = rsa_key(jwk);
        }
        // Null when neither branch took the key (EC with "ES384", say) or its members did not
        // build one, so the set holds no entry without a key. Of two keys with the same "kid", the
        // later replaces the earlier.
        if (key.key)
            keys[jwk["kid"].get<std::string>()] = std::move(key);
    }
    return keys;
}

// Nothing is verified here, so the answer is good for choosing a key and no more; verify_token
// decodes the token afresh. The alg and "kid" checks mirror those in check_signature and have to
// change together with them.
tracker_core::Result<std::optional<std::string>, TokenError> key_needed(std::string_view token) {
    const auto form = read_form(token);
    if (!form)
        return err(form.error());
    const nlohmann::json& header = form->header;
    if (!header.contains("alg") || !header["alg"].is_string())
        return err(TokenError::Malformed);
    const std::string alg = header["alg"];
    if (alg == "HS256")
        return std::optional<std::string>();
    if (alg != "ES256" && alg != "RS256")
        return err(TokenError::UnsupportedAlg);
    if (!header.contains("kid") || !header["kid"].is_string())
        return err(TokenError::UnknownKey);
    return std::optional<std::string>(header["kid"].get<std::string>());
}

tracker_core::Result<Claims, TokenError> verify_token(std::string_view token, const KeySet& keys,
                                                      const VerifyRules& rules) {
    auto form = read_form(token);
    if (!form)
        return err(form.error());
    // Claims wait until the signature holds, so an error such as Expired is reported only for a
    // token signed with an accepted key.
    const auto signed_ok =
        check_signature(form->header, form->signed_part, form->signature, keys, rules);
    if (!signed_ok)
        return err(signed_ok.error());
    return check_claims(std::move(form->payload), rules);
}

}  // namespace portal
