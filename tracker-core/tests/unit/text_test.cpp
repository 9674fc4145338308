#include "tracker_core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tracker_core {
namespace {

TEST(Utf8, StrictLossyAndValidAgreeOnEachByteSequence) {
    struct Case {
        std::string bytes;
        bool valid;
        std::u32string lossy;
    };
    const Case cases[] = {
        {"", true, U""},
        {"a\u00e9\u20ac\U0001F600", true, U"a\u00e9\u20ac\U0001F600"},
        {"\xC0\xAF", false, U"\uFFFD\uFFFD"},                      // overlong "/"
        {"\xED\xA0\x80", false, U"\uFFFD\uFFFD\uFFFD"},            // a surrogate
        {"\xF4\x90\x80\x80", false, U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"x\xE2\x82", false, U"x\uFFFD\uFFFD"},                    // cut short
        {"\x80y", false, U"\uFFFDy"},                              // stray continuation byte
        {"Bad\xFF\xFEName", false, U"Bad\uFFFD\uFFFDName"},        // a window class
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(decode_utf8(c.bytes).has_value(), c.valid) << c.bytes;
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.lossy) << c.bytes;
        // The lossy text is the lossy code points written back as UTF-8, and always valid.
        std::string lossy_text;
        for (const char32_t code : c.lossy)
            append_utf8(lossy_text, code);
        EXPECT_EQ(utf8_lossy(c.bytes), lossy_text) << c.bytes;
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes))) << c.bytes;
        if (c.valid) {
            const std::u32string codes = *decode_utf8(c.bytes);
            std::string encoded;
            for (const char32_t code : codes)
                append_utf8(encoded, code);
            EXPECT_EQ(encoded, c.bytes);
        }
    }
}

TEST(WhiteSpace, TrimmingRemovesTheUnicodeClassAtBothEndsOnly) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\r\f\v", ""},
        {"\u00a0\u3000", ""},                                // no-break, ideographic
        {"\u2003word\u2003", "word"},                        // em spaces
        {"\u0085\u1680a b\u2028\u2029\u202f\u205f", "a b"},  // inner space kept
        {"\u200bword\u200b", "\u200bword\u200b"},            // zero width: not White_Space
        {"\u00e9\u3000", "\u00e9"},
        {" \xA0x", "\xA0x"},   // a stray continuation byte is text
        {"x\xC2 ", "x\xC2"},   // so is a cut-short sequence
        {"\xE3\x80\x80", ""},  // U+3000 alone
        {"\x80\x80\x80\xE3\x80\x80", "\x80\x80\x80"},
        {" \t\n Slack \r", "Slack"},
        {"\xC2\xA0\xE3\x80\x80Mail\xE2\x80\x83", "Mail"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"x\xE2\x80", "x\xE2\x80"},  // a cut-short tail is text
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(PercentEncoding, RoundTripsAndKeepsMalformedEscapes) {
    EXPECT_EQ(percent_encode("a b&c/~"), "a%20b%26c%2F~");
    EXPECT_EQ(percent_decode(percent_encode("caf\u00e9 & \"x\"")), "caf\u00e9 & \"x\"");
    EXPECT_EQ(percent_decode("%4a%4A%zz%4%"), "JJ%zz%4%");
}

}  // namespace
}  // namespace tracker_core
