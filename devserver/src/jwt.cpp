/*
 * Signs and checks compact ES256 tokens with one P-256 key, using OpenSSL for keys and signatures
 * and libsodium for Base64. The key is read from a PEM file or generated and stored, and the
 * constructor derives its key id and public JWK from the public point. Signing joins the encoded
 * header and claims, signs that text and converts OpenSSL's DER signature to the 64-byte JOSE
 * form; verifying goes the other way and parses the claims last. An unreadable key file or a bad
 * token comes back as an error value, while an OpenSSL failure during signing is thrown.
 */
#include "jwt.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

namespace devserver {
namespace {

// P-256 coordinates and the halves of an ES256 signature are 32 bytes each.
constexpr int kCoordBytes = 32;

// These deleters tie OpenSSL objects to unique_ptr, so the many early returns below free whatever
// was already allocated.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
// Frees r and s together with the signature, so nothing else may own them once they are set in it.
struct EcdsaSigFree {
    void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
struct OpensslFree {
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, EcdsaSigFree>;

using KeyResult = tracker_core::Result<PkeyPtr, std::string>;

std::string bytes_of(const unsigned char* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The result is not NUL-terminated and lives only as long as the viewed text; pass the size along
// with it.
const unsigned char* ubytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

bool is_p256(EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "EC") != 1)
        return false;
    std::array<char, 64> group{};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(),
                                       &length) != 1) {
        return false;
    }
    // OpenSSL reports P-256 under the name prime256v1; other EC curves are refused because the
    // code relies on 32-byte coordinates.
    return std::string_view(group.data(), length) == "prime256v1";
}

KeyResult read_pem(const std::filesystem::path& file) {
    BioPtr bio(BIO_new_file(file.c_str(), "r"));
    if (!bio)
        return tracker_core::err("cannot read the key file " + file.string());
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        return tracker_core::err(file.string() + " holds no PEM private key");
    if (!is_p256(key.get()))
        return tracker_core::err(file.string() + " is not an EC P-256 private key");
    return key;
}

std::optional<std::string> pem_of(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::nullopt;
    }
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
    // freed on return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Creates the file owner-only and fails when it already exists, so that a key is never
// written where another process just put one.
bool write_owner_only(const std::filesystem::path& file, const std::string& text) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::size_t written = 0;
    // One write may take only part of the text, so the loop goes on from the bytes already
    // written.
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    // The close comes first in the condition so that the descriptor is released even after a short
    // write; an error it reports also counts as failure.
    const bool complete = close(fd) == 0 && written == text.size();
    // A half-written key would stop every later start; leave none.
    if (!complete)
        unlink(file.c_str());
    return complete;
}

// Returns one coordinate of the public point as Base64url. OpenSSL allocates the number because
// raw starts as null, and BnPtr takes it over.
std::string coordinate(EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1)
        throw std::runtime_error("the EC key has no public point");
    BnPtr value(raw);
    std::array<unsigned char, kCoordBytes> out{};
    // Pads with zero bytes on the left to 32 bytes, because a JWK coordinate has a fixed width. A
    // value of 31 significant bytes still gives 43 characters, and the thumbprint depends on that
    // form.
    BN_bn2binpad(value.get(), out.data(), kCoordBytes);
    return base64url_encode(bytes_of(out.data(), out.size()));
}

// Returns the 32 raw digest bytes, not hex text.
std::string sha256(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return bytes_of(digest.data(), size);
}

// The JOSE form of an ECDSA signature is r and s as two 32-byte big-endian numbers;
// OpenSSL speaks DER.
std::optional<std::string> der_to_jose(const std::vector<unsigned char>& der) {
    // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy.
    const unsigned char* p = der.data();
    EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig)
        return std::nullopt;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s are borrowed from sig and must not be freed here.
    ECDSA_SIG_get0(sig.get(), &r, &s);
    std::array<unsigned char, 2 * kCoordBytes> out{};
    // The padding call fails when a number needs more than 32 bytes, and a short number gets
    // leading zeros, so s always starts at byte 32.
    if (BN_bn2binpad(r, out.data(), kCoordBytes) != kCoordBytes ||
        BN_bn2binpad(s, out.data() + kCoordBytes, kCoordBytes) != kCoordBytes) {
        return std::nullopt;
    }
    return bytes_of(out.data(), out.size());
}

std::optional<std::vector<unsigned char>> jose_to_der(std::string_view jose) {
    // Exactly 64 bytes are required before the two halves are read at offsets 0 and 32.
    if (jose.size() != 2 * kCoordBytes)
        return std::nullopt;
    BnPtr r(BN_bin2bn(ubytes(jose), kCoordBytes, nullptr));
    BnPtr s(BN_bin2bn(ubytes(jose) + kCoordBytes, kCoordBytes, nullptr));
    EcdsaSigPtr sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes over r and s only when it succeeds, so the unique_ptrs keep them until
    // then and free them on failure.
    if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
        return std::nullopt;
    (void)r.release();  // owned by sig now
    (void)s.release();
    // With a null pointer, i2d_ECDSA_SIG allocates the buffer itself; it has to go back through
    // OPENSSL_free.
    unsigned char* raw = nullptr;
    const int size = i2d_ECDSA_SIG(sig.get(), &raw);
    if (size <= 0)
        return std::nullopt;
    std::unique_ptr<unsigned char, OpensslFree> der(raw);
    return std::vector<unsigned char>(raw, raw + size);
}

}  // namespace

std::string text_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    // The type test comes before get, which would throw on a number or null.
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string base64url_encode(std::string_view bytes) {
    // The length macro counts the terminating NUL: 32 bytes need 44, of which 43 are text. The
    // resize below cuts the string back to the text.
    std::string out(
        sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), ubytes(bytes), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t size = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first foreign character and still reports
    // success. Comparing end with the end of the text is what refuses such input. The buffer
    // suffices because decoded data is never longer than its Base64.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &size, &end,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

JwtKey::JwtKey(PkeyPtr key) : key_(std::move(key)) {
    const std::string x = coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X);
    const std::string y = coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
    // RFC 7638: the required members in lexical order, without white space.
    const std::string canonical =
        R"({"crv":"P-256","kty":"EC","x":")" + x + R"(","y":")" + y + R"("})";
    // The id depends only on the public point, so reloading the same key file gives the same kid
    // and earlier tokens still match. The 32-byte digest becomes 43 characters.
    kid_ = base64url_encode(sha256(canonical));
    jwk_ = {{"alg", "ES256"},        {"crv", "P-256"}, {"ext", true},
            {"key_ops", {"verify"}}, {"kid", kid_},    {"kty", "EC"},
            {"use", "sig"},          {"x", x},         {"y", y}};
}

tracker_core::Result<JwtKey, std::string> JwtKey::from_pem_file(const std::filesystem::path& file) {
    auto key = read_pem(file);
    if (!key)
        return tracker_core::err(key.error());
    return JwtKey(std::move(key).value());
}

tracker_core::Result<JwtKey, std::string> JwtKey::load_or_create(
    const std::filesystem::path& file) {
    // An existing file is never replaced: if it holds no usable key, the caller gets the error
    // instead of a new key.
    if (std::filesystem::exists(file))
        return from_pem_file(file);
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        return tracker_core::err(std::string("could not generate an EC P-256 key"));
    const auto pem = pem_of(key.get());
    // The key is stored before it is used, so no token is signed with a key that the next start
    // could not load. The parent folder must already exist.
    if (!pem || !write_owner_only(file, *pem))
        return tracker_core::err("cannot write the key file " + file.string());
    return JwtKey(std::move(key));
}

std::string JwtKey::sign(const nlohmann::json& claims) const {
    const nlohmann::json header = {{"alg", "ES256"}, {"kid", kid_}, {"typ", "JWT"}};
    const std::string input =
        base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
    MdCtxPtr ctx(EVP_MD_CTX_new());
    std::size_t size = 0;
    // The call with a null buffer only asks for the largest possible signature size; nothing is
    // signed yet.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size, ubytes(input), input.size()) != 1) {
        throw std::runtime_error("ES256 signing failed");
    }
    std::vector<unsigned char> der(size);
    if (EVP_DigestSign(ctx.get(), der.data(), &size, ubytes(input), input.size()) != 1)
        throw std::runtime_error("ES256 signing failed");
    // A DER signature varies in length, so the second call reports the real size and the spare
    // bytes are dropped before parsing.
    der.resize(size);
    const auto jose = der_to_jose(der);
    if (!jose)
        throw std::runtime_error("ES256 signature has an unexpected form");
    return input + "." + base64url_encode(*jose);
}

std::optional<nlohmann::json> JwtKey::verify(std::string_view token) const {
    const auto first = token.find('.');
    const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    // A compact token has exactly three parts, so one dot or three dots are refused.
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return std::nullopt;
    const auto header_text = base64url_decode(token.substr(0, first));
    const auto payload_text = base64url_decode(token.substr(first + 1, second - first - 1));
    const auto signature = base64url_decode(token.substr(second + 1));
    if (!header_text || !payload_text || !signature)
        return std::nullopt;
    const auto header = nlohmann::json::parse(*header_text, nullptr, false);
    // The header does not choose the algorithm; it must agree with the ES256 check below and name
    // this very key. A missing member reads as an empty string and fails here.
    if (!header.is_object() || text_member(header, "alg") != "ES256" ||
        text_member(header, "kid") != kid_) {
        return std::nullopt;
    }
    const auto der = jose_to_der(*signature);
    if (!der)
        return std::nullopt;
    // The signature covers the encoded text as received, up to the second dot. Decoding and
    // dumping the JSON again could change its bytes.
    const std::string_view input = token.substr(0, second);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // Only 1 means a valid signature; 0 is a mismatch and a negative value an error, and both end
    // in nullopt.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestVerify(ctx.get(), der->data(), der->size(), ubytes(input), input.size()) != 1) {
        return std::nullopt;
    }
    // The payload is parsed only after its signature has matched.
    auto claims = nlohmann::json::parse(*payload_text, nullptr, false);
    if (!claims.is_object())
        return std::nullopt;
    return claims;
}

}  // namespace devserver
