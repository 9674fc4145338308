#include "config.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

namespace app_lib::config {
namespace {

// Decodes UTF-8 into code points; absent for bytes that are not valid UTF-8 (stray or
// missing continuation bytes, overlong forms, surrogates, values above U+10FFFF).
std::optional<std::u32string> decode_utf8(std::string_view bytes) {
    std::u32string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<std::uint8_t>(bytes[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        std::uint32_t smallest = 0;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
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
            return std::nullopt;
        }
        if (bytes.size() - i < length)
            return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            code = (code << 6) | (next & 0x3Fu);
        }
        if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return std::nullopt;
        }
        out.push_back(static_cast<char32_t>(code));
        i += length;
    }
    return out;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::u32string trim(const std::u32string& text) {
    const auto first = std::find_if_not(text.begin(), text.end(), is_white_space);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), is_white_space).base();
    return first < last ? std::u32string(first, last) : std::u32string();
}

char32_t ascii_lower(char32_t c) {
    return (c >= U'A' && c <= U'Z') ? c + (U'a' - U'A') : c;
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

const Defaults& build_defaults() {
    static const Defaults defaults{QUORVEL_DEFAULT_SUPABASE_URL, QUORVEL_DEFAULT_PUBLISHABLE_KEY,
                                   QUORVEL_DEFAULT_PORTAL_URL};
    return defaults;
}

std::string pick(const std::optional<std::string>& value, std::string_view fallback) {
    if (value) {
        const auto decoded = decode_utf8(*value);
        if (decoded && !trim(*decoded).empty())
            return *value;
    }
    return std::string(fallback);
}

SupabaseConfig resolve(const EnvLookup& env, const Defaults& defaults) {
    return SupabaseConfig{pick(env("SUPABASE_URL"), defaults.supabase_url),
                          pick(env("SUPABASE_PUBLISHABLE_KEY"), defaults.publishable_key)};
}

std::string resolve_portal_url(const EnvLookup& env, const Defaults& defaults) {
    std::string url = pick(env("PORTAL_URL"), defaults.portal_url);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

bool presentation_mode(const EnvLookup& env) {
    const auto value = env("QUORVEL_PRESENTATION");
    if (!value)
        return false;
    const auto decoded = decode_utf8(*value);
    if (!decoded)
        return false;
    std::u32string word = trim(*decoded);
    std::transform(word.begin(), word.end(), word.begin(), ascii_lower);
    static const std::array<std::u32string_view, 5> off_words{U"", U"0", U"no", U"off", U"false"};
    return std::find(off_words.begin(), off_words.end(), word) == off_words.end();
}

}  // namespace app_lib::config
