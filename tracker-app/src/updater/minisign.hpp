#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tracker_core/result.hpp"

// Verification of minisign signatures (Ed25519 over the file, or over its BLAKE2b-512 hash
// in the pre-hashed form), including the signed trusted comment.
namespace app_lib::updater::minisign {

enum class MinisignError {
    PublicKeyNotBase64,
    PublicKeyMalformed,
    PublicKeyUnsupported,
    SignatureNotBase64,
    SignatureMalformed,
    SignatureUnsupported,
    KeyMismatch,
    FileUnreadable,
    BadSignature,
    BadTrustedComment,
    VersionNotSigned,
    PlatformNotSigned,
};

// The fixed description of each failure.
std::string_view message(MinisignError error);

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};

    // The key id as minisign prints it: upper-case hexadecimal without leading zeros.
    std::string key_id_hex() const;
};

struct Signature {
    bool prehashed = false;  // algorithm "ED" (BLAKE2b-512 of the file) rather than "Ed"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;                      // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};  // over signature || trusted_comment
};

// What a successful verification vouches for.
struct Verified {
    std::string trusted_comment;
    bool prehashed = false;
};

template <typename T>
using Result = tracker_core::Result<T, MinisignError>;

// The two-line public key file: "untrusted comment: …" then the base64 key line.
Result<PublicKey> parse_public_key(std::string_view text);
// The base64 encoding of that two-line text (how the key is configured at build time).
Result<PublicKey> decode_public_key(std::string_view base64_of_text);

// A ".minisig" file: untrusted comment, signature line, trusted comment, global signature.
Result<Signature> parse_signature(std::string_view text);
// The base64 encoding of a whole ".minisig" file.
Result<Signature> decode_signature(std::string_view base64_of_text);

// Checks the key id, the signature over `data` and the signature over the trusted comment.
Result<Verified> verify(const PublicKey& key, const Signature& signature,
                        std::span<const std::uint8_t> data);
// The same over a file's bytes; the pre-hashed form streams the file through BLAKE2b.
Result<Verified> verify_file(const PublicKey& key, const Signature& signature,
                             const std::filesystem::path& file);

// A release archive's signed trusted comment reads "quorvel-app <version> <platform>". Refuses
// (VersionNotSigned) one whose first word is not "quorvel-app" or whose second word is not
// exactly `version`, so that an older signed archive cannot be offered as a newer version, and
// (PlatformNotSigned) one whose third and last word is not exactly `platform`, so that an
// archive built for another processor is never installed.
tracker_core::Status<MinisignError> check_signed_release(std::string_view trusted_comment,
                                                         std::string_view version,
                                                         std::string_view platform);

}  // namespace app_lib::updater::minisign
