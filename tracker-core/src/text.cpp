/*
 * Converts between UTF-8 and code points, trims white space and handles percent escapes and hex
 * digits. Everything that reads UTF-8 steps through one strict decoder, which gives a code point
 * with its byte length or nothing. The callers differ in how they treat nothing: strict decoding
 * and the validity check give up, lossy decoding inserts a replacement and moves on one byte, and
 * trimming stops there. No state is kept between calls.
 */
#include "tracker_core/text.hpp"

#include <cstddef>
#include <cstdint>

namespace tracker_core {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t code;
    std::size_t length;
};

// The well-formed sequence starting at `at`, if there is one.
std::optional<Decoded> decode_one(std::string_view bytes, std::size_t at) {
    // The byte is read unchecked, so `at` must be below the size; that also keeps the later
    // subtraction from wrapping.
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80)
        return Decoded{lead, 1};
    // Sequence length, the lead byte's payload bits and the smallest code point that needs
    // that length (anything below is an overlong form).
    std::size_t length = 0;
    char32_t code = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1Fu;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0Fu;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07u;
        smallest = 0x10000;
    } else {
        // Continuation bytes (0x80 to 0xBF) and bytes from 0xF8 up cannot start a sequence.
        return std::nullopt;
    }
    if (bytes.size() - at < length)
        return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(bytes[at + k]);
        if ((next & 0xC0) != 0x80)
            return std::nullopt;
        // Each continuation byte adds six bits: for E2 82 AC the code goes from 0x2 to 0x82 to
        // 0x20AC.
        code = (code << 6) | (next & 0x3Fu);
    }
    // C0 80 would decode to 0, below the two-byte minimum of 0x80, and is refused. So are the
    // surrogates, which belong to UTF-16.
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return std::nullopt;
    return Decoded{code, length};
}

}  // namespace

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Works byte by byte, so a character of several bytes becomes several escapes: C3 A9 gives
// "%C3%A9".
std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' ||
                                byte == '.' || byte == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kUpperHex[byte >> 4]);
            out.push_back(kUpperHex[byte & 0x0F]);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text; a trailing "%4" is copied as it stands.
        const bool escape = text[i] == '%' && i + 2 < text.size();
        const int high = escape ? hex_digit_value(text[i + 1]) : -1;
        // The second digit is looked up only after a valid first one, so `low >= 0` alone proves
        // both. For "%2F" they are 2 and 15, giving byte 47, a slash.
        const int low = high >= 0 ? hex_digit_value(text[i + 2]) : -1;
        if (low >= 0) {
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
    std::u32string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto one = decode_one(bytes, i);
        if (!one)
            return std::nullopt;
        out.push_back(one->code);
        i += one->length;
    }
    return out;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
    std::u32string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto one = decode_one(bytes, i);
        out.push_back(one ? one->code : kReplacement);
        // Skipping a single byte lets decoding resume early: E2 82 41 gives two replacements and
        // then "A".
        i += one ? one->length : 1;
    }
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string out;
    // A replacement takes three bytes where the bad byte took one, so the result can outgrow the
    // input.
    out.reserve(bytes.size() + 8);
    for (const char32_t code : decode_utf8_lossy(bytes))
        append_utf8(out, code);
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto one = decode_one(bytes, i);
        if (!one)
            return false;
        i += one->length;
    }
    return true;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Returns a view into the caller's bytes, which must outlive it. Malformed bytes count as content
// and end the trimming on either side; input of nothing but white space gives an empty view.
std::string_view trim_white_space(std::string_view bytes) {
    std::size_t first = 0;
    while (first < bytes.size()) {
        const auto one = decode_one(bytes, first);
        if (!one || !is_white_space(one->code))
            break;
        first += one->length;
    }
    std::size_t last = bytes.size();
    while (last > first) {
        // The last sequence starts at the nearest byte before `last` that is not a
        // continuation byte (at most three back).
        std::size_t start = last - 1;
        while (start > first && last - start < 4 &&
               (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80)
            --start;
        const auto one = decode_one(bytes, start);
        // The sequence has to end exactly at `last`. With "a", a space and a stray 0x80, the step
        // back lands on the space, whose length of 1 falls short, so both bytes stay.
        if (!one || start + one->length != last || !is_white_space(one->code))
            break;
        last = start;
    }
    return bytes.substr(first, last - first);
}

// Picks the shortest form by range and does not check the code point, so callers pass valid ones.
// 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t code) {
    auto byte = [&out](char32_t value) { out.push_back(static_cast<char>(value)); };
    if (code < 0x80) {
        byte(code);
    } else if (code < 0x800) {
        byte(0xC0 | (code >> 6));
        byte(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        byte(0xE0 | (code >> 12));
        byte(0x80 | ((code >> 6) & 0x3F));
        byte(0x80 | (code & 0x3F));
    } else {
        byte(0xF0 | (code >> 18));
        byte(0x80 | ((code >> 12) & 0x3F));
        byte(0x80 | ((code >> 6) & 0x3F));
        byte(0x80 | (code & 0x3F));
    }
}

}  // namespace tracker_core
