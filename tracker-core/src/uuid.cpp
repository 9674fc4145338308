/*
 * Creates, parses and prints 16-byte UUIDs. Random ones come from libsodium with the version and
 * variant bits set afterwards; parsing accepts several spellings, while printing gives a single
 * one, so parsing and printing an id normalises it.
 */
#include "tracker_core/uuid.hpp"

#include <sodium.h>

#include <stdexcept>

#include "tracker_core/text.hpp"

namespace tracker_core {
namespace {

void ensure_sodium() {
    // The static is initialised once, even with several threads arriving together, and later calls
    // reuse its result.
    static const int ready = sodium_init();
    if (ready < 0)
        throw std::runtime_error("libsodium failed to initialise");
}

}  // namespace

Uuid Uuid::new_v4() {
    ensure_sodium();
    std::array<std::uint8_t, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return Uuid(bytes);
}

Result<Uuid, std::string> Uuid::parse(std::string_view text) {
    std::string_view body = text;
    if (body.starts_with("urn:uuid:"))
        body.remove_prefix(9);
    // Braces are dropped only as a pair around 36 characters, so braced text without hyphens fails
    // the length check.
    if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
        body = body.substr(1, 36);
    }
    const bool hyphenated = body.size() == 36;
    if (!hyphenated && body.size() != 32) {
        return err("invalid length: expected 32 or 36 characters, found " +
                   std::to_string(body.size()));
    }
    std::array<std::uint8_t, 16> bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') {
                return err("invalid group separator: expected `-`, found `" + std::string(1, c) +
                           "` at " + std::to_string(i + 1));
            }
            continue;
        }
        const int v = hex_digit_value(c);
        if (v < 0) {
            return err("invalid character: expected [0-9a-fA-F], found `" + std::string(1, c) +
                       "` at " + std::to_string(i + 1));
        }
        // The first digit of a pair fills the high half: "4f" gives 0x40, then 0x4f.
        bytes[nibble / 2] =
            static_cast<std::uint8_t>(bytes[nibble / 2] | (v << (nibble % 2 ? 0 : 4)));
        // Counts digits and not characters, so hyphens do not shift the bytes. Both accepted
        // lengths hold 32 digits, which keeps the index within 0 to 15.
        ++nibble;
    }
    return Uuid(bytes);
}

std::string Uuid::to_string() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Byte 4 follows eight digits, which gives the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(kHex[bytes_[i] >> 4]);
        out.push_back(kHex[bytes_[i] & 0x0f]);
    }
    return out;
}

bool Uuid::is_nil() const {
    for (auto b : bytes_) {
        if (b != 0)
            return false;
    }
    return true;
}

}  // namespace tracker_core
