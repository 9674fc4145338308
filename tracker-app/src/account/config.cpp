#include "account/config.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "tracker_core/text.hpp"

namespace app_lib::config {
namespace {

std::u32string trim(const std::u32string& text) {
    const auto first = std::find_if_not(text.begin(), text.end(), tracker_core::is_white_space);
    const auto last =
        std::find_if_not(text.rbegin(), text.rend(), tracker_core::is_white_space).base();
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
        const auto decoded = tracker_core::decode_utf8(*value);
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

std::string address_only(std::string_view url) {
    const std::size_t end = url.find_first_of("?#");
    if (end != std::string_view::npos)
        url = url.substr(0, end);
    const std::size_t scheme = url.find("://");
    const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t path = url.find('/', authority);
    const std::size_t at = url.rfind('@', path == std::string_view::npos ? url.size() : path);
    if (at == std::string_view::npos || at < authority)
        return std::string(url);
    return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

bool presentation_mode(const EnvLookup& env) {
    const auto value = env("QUORVEL_PRESENTATION");
    if (!value)
        return false;
    const auto decoded = tracker_core::decode_utf8(*value);
    if (!decoded)
        return false;
    std::u32string word = trim(*decoded);
    std::transform(word.begin(), word.end(), word.begin(), ascii_lower);
    static const std::array<std::u32string_view, 5> off_words{U"", U"0", U"no", U"off", U"false"};
    return std::find(off_words.begin(), off_words.end(), word) == off_words.end();
}

}  // namespace app_lib::config
