/*
 * Reads minisign public keys and signatures and checks them with libsodium. The decode functions
 * remove an outer layer of base64 and pass the text to the parse functions, which split it into
 * lines and fixed-size binary fields. verify and verify_file compare key ids, choose between the
 * raw bytes and their hash, and go through check_message and check_global, so a Verified result
 * means that both the data and the trusted comment were signed. That comment is what
 * check_signed_release expects, to tie the archive to a version and a platform.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

namespace app_lib::updater::minisign {
namespace {

using tracker_core::err;

// The space at the end belongs to the prefix; a line without it is refused.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Two algorithm letters, eight bytes of key id, then the Ed25519 key (42 bytes in all) or
// signature (74 bytes).
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

void ensure_sodium() {
    // The static makes sodium_init run once, on first use, even when several threads arrive
    // together.
    static const int ready = sodium_init();
    (void)ready;
}

// Exactly `size` bytes of standard, padded base64, or nothing.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text, std::size_t size) {
    std::vector<std::uint8_t> bytes(size + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an `end` pointer, sodium stops at the first foreign character without failing, so
    // `end` must be compared with the end of the text. A 74-byte signature takes 100 characters,
    // the last being '='.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || length != size)
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

// Any length of standard base64, surrounding white space ignored.
std::optional<std::string> decode_text(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.remove_suffix(1);
    while (!text.empty() && (text.front() == '\n' || text.front() == '\r' || text.front() == ' '))
        text.remove_prefix(1);
    // Base64 turns four characters into at most three bytes, so the text's own length is always
    // enough room.
    std::string bytes(text.size(), '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Empty text is refused. No characters are ignored, so a line break inside the base64 also
    // makes decoding fail.
    if (text.empty() ||
        sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

// The lines of a small text file, each without its "\n" or "\r\n"; a final newline does
// not start another line.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", but
    // "a\n\n" gives "a" and an empty line, which counts in the callers' line checks.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto at = text.find('\n');
        auto line = text.substr(0, at);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (at == std::string_view::npos)
            break;
        text.remove_prefix(at + 1);
    }
    return lines;
}

// N comes from the destination array. `in` must hold at least from + N bytes, which callers ensure
// by having from_base64 insist on an exact length.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& in,
               std::size_t from) {
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(from),
              in.begin() + static_cast<std::ptrdiff_t>(from + N), out.begin());
}

Result<Verified> check_global(const PublicKey& key, const Signature& signature) {
    // The second signature covers the bytes of the first followed by the comment, without its
    // "trusted comment: " prefix. This binds the comment to this one signature, so it cannot be
    // paired with another.
    std::vector<std::uint8_t> signed_part(signature.signature.begin(), signature.signature.end());
    signed_part.insert(signed_part.end(), signature.trusted_comment.begin(),
                       signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), signed_part.data(),
                                    signed_part.size(), key.key.data()) != 0)
        return err(MinisignError::BadTrustedComment);
    return Verified{signature.trusted_comment, signature.prehashed};
}

// `message` is what was actually signed, either the file's bytes or their digest; the caller has
// chosen. The data is checked before the comment, so an altered file is reported as BadSignature.
Result<Verified> check_message(const PublicKey& key, const Signature& signature,
                               std::span<const std::uint8_t> message) {
    if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                    key.key.data()) != 0)
        return err(MinisignError::BadSignature);
    return check_global(key, signature);
}

// unique_ptr does not call its deleter on null, so a failed fopen never leads to fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// BLAKE2b-512 of a file's bytes, read in blocks.
std::optional<std::array<std::uint8_t, crypto_generichash_BYTES_MAX>> hash_file(
    const std::filesystem::path& file) {
    std::unique_ptr<std::FILE, FileCloser> in(std::fopen(file.c_str(), "rb"));
    if (!in)
        return std::nullopt;
    crypto_generichash_state state;
    // No key and the full 64-byte output, the same settings as the one-shot hash in verify, so
    // both give the same digest for the same bytes.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> block(1 << 16);
    while (true) {
        const std::size_t got = std::fread(block.data(), 1, block.size(), in.get());
        crypto_generichash_update(&state, block.data(), got);
        // A short block means end of file or an error; ferror tells them apart below. A file of
        // 150000 bytes is read as 65536, 65536 and 18928.
        if (got < block.size())
            break;
    }
    if (std::ferror(in.get()) != 0)
        return std::nullopt;
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return digest;
}

// Loads the whole file, because a signature that is not prehashed covers the raw bytes and the
// verifying call takes them in one piece.
std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return bytes;
}

// The words of a text, split at spaces and tabs.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    while (!text.empty()) {
        const auto start = text.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        text.remove_prefix(start);
        // For the last word find_first_of returns npos, which min cuts down to the text's length.
        // Runs of blanks produce no empty words.
        const auto end = std::min(text.find_first_of(" \t"), text.size());
        words.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return words;
}

}  // namespace

std::string_view message(MinisignError error) {
    switch (error) {
        case MinisignError::PublicKeyNotBase64:
            return "the update public key is not valid base64";
        case MinisignError::PublicKeyMalformed:
            return "the update public key is not a minisign public key";
        case MinisignError::PublicKeyUnsupported:
            return "the update public key is not an Ed25519 minisign key";
        case MinisignError::SignatureNotBase64:
            return "the signature is not valid base64";
        case MinisignError::SignatureMalformed:
            return "the signature is not a minisign signature";
        case MinisignError::SignatureUnsupported:
            return "the signature uses an unsupported algorithm";
        case MinisignError::KeyMismatch:
            return "the signature was made with a different key";
        case MinisignError::FileUnreadable:
            return "the signed file could not be read";
        case MinisignError::BadSignature:
            return "the signature does not match the file";
        case MinisignError::BadTrustedComment:
            return "the signature of the trusted comment does not verify";
        case MinisignError::VersionNotSigned:
            return "the signed trusted comment does not name the offered version";
        case MinisignError::PlatformNotSigned:
            return "the signed trusted comment names another platform";
    }
    return "unknown signature error";
}

std::string PublicKey::key_id_hex() const {
    // minisign prints the id as a little-endian 64-bit number, without leading zeros.
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    // Goes from the last byte to the first: an id of 2A 01 followed by six zero bytes becomes
    // "000000000000012A" and then "12A".
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
        hex += kDigits[*it >> 4];
        hex += kDigits[*it & 0xF];
    }
    const auto first = hex.find_first_not_of('0');
    return first == std::string::npos ? "0" : hex.substr(first);
}

Result<PublicKey> parse_public_key(std::string_view text) {
    const auto lines = lines_of(text);
    // What follows the prefix is neither kept nor checked, since no signature covers it.
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
        return err(MinisignError::PublicKeyMalformed);
    const auto bytes = from_base64(lines[1], kPublicKeyBytes);
    if (!bytes)
        return err(MinisignError::PublicKeyMalformed);
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return err(MinisignError::PublicKeyUnsupported);
    PublicKey key;
    // Offset 2 skips the algorithm letters, offset 10 the letters and the key id.
    copy_into(key.key_id, *bytes, 2);
    copy_into(key.key, *bytes, 10);
    return key;
}

// A fault in the outer base64 gives PublicKeyNotBase64; a fault in the key line inside gives
// PublicKeyMalformed.
Result<PublicKey> decode_public_key(std::string_view base64_of_text) {
    const auto text = decode_text(base64_of_text);
    if (!text)
        return err(MinisignError::PublicKeyNotBase64);
    return parse_public_key(*text);
}

Result<Signature> parse_signature(std::string_view text) {
    const auto lines = lines_of(text);
    // The order is fixed: untrusted comment, main signature, trusted comment, global signature.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
        !lines[2].starts_with(kTrustedPrefix))
        return err(MinisignError::SignatureMalformed);
    const auto main = from_base64(lines[1], kSignatureBytes);
    // The global signature is a bare Ed25519 signature, without letters or key id, so it is copied
    // from offset 0 below.
    const auto global = from_base64(lines[3], crypto_sign_BYTES);
    if (!main || !global)
        return err(MinisignError::SignatureMalformed);
    Signature signature;
    if ((*main)[0] != 'E' || ((*main)[1] != 'd' && (*main)[1] != 'D'))
        return err(MinisignError::SignatureUnsupported);
    // "Ed" signs the file's bytes themselves, "ED" their BLAKE2b-512 digest. verify and
    // verify_file choose what to check by this flag.
    signature.prehashed = (*main)[1] == 'D';
    copy_into(signature.key_id, *main, 2);
    copy_into(signature.signature, *main, 10);
    // The prefix is dropped because check_global needs the comment exactly as it was signed. The
    // copy is needed too, since `lines` only refers to the caller's text.
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    copy_into(signature.global_signature, *global, 0);
    return signature;
}

Result<Signature> decode_signature(std::string_view base64_of_text) {
    const auto text = decode_text(base64_of_text);
    if (!text)
        return err(MinisignError::SignatureNotBase64);
    return parse_signature(*text);
}

Result<Verified> verify(const PublicKey& key, const Signature& signature,
                        std::span<const std::uint8_t> data) {
    ensure_sodium();
    // The id only tells which key was used and proves nothing by itself. Comparing it first gives
    // KeyMismatch where the signature check could only say BadSignature.
    if (signature.key_id != key.key_id)
        return err(MinisignError::KeyMismatch);
    if (!signature.prehashed)
        return check_message(key, signature, data);
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    return check_message(key, signature, digest);
}

Result<Verified> verify_file(const PublicKey& key, const Signature& signature,
                             const std::filesystem::path& file) {
    ensure_sodium();
    if (signature.key_id != key.key_id)
        return err(MinisignError::KeyMismatch);
    // A prehashed signature needs only one block of the file in memory at a time, whatever the
    // file's size.
    if (signature.prehashed) {
        const auto digest = hash_file(file);
        if (!digest)
            return err(MinisignError::FileUnreadable);
        return check_message(key, signature, *digest);
    }
    const auto bytes = read_file(file);
    if (!bytes)
        return err(MinisignError::FileUnreadable);
    return check_message(key, signature, *bytes);
}

// Pass the comment from a Verified result; this function checks words, not signatures.
// "quorvel-app 1.4.0 linux-x86_64" passes for version "1.4.0" and platform "linux-x86_64".
tracker_core::Status<MinisignError> check_signed_release(std::string_view trusted_comment,
                                                         std::string_view version,
                                                         std::string_view platform) {
    const auto words = words_of(trusted_comment);
    // Versions are compared as text, so "v1.4.0" does not match "1.4.0". The size test must
    // precede the indexing.
    if (version.empty() || words.size() < 2 || words[0] != "quorvel-app" || words[1] != version)
        return err(MinisignError::VersionNotSigned);
    // Exactly three words are required, so a missing platform or an extra fourth word also ends
    // here.
    if (platform.empty() || words.size() != 3 || words[2] != platform)
        return err(MinisignError::PlatformNotSigned);
    return tracker_core::ok_unit;
}

}  // namespace app_lib::updater::minisign
