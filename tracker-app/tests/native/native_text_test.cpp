// Window titles as clients set them, made fit to store and upload.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/text.hpp"
#include "tracker_core/text.hpp"

namespace app_lib::native {
namespace {

// Runs tables of raw bytes through clean_title and compound_text_to_utf8 and compares the results
// byte for byte. The first takes text meant to be UTF-8, the second X11 compound text, whose
// escape sequences switch character sets. Damaged input must still give valid UTF-8, with U+FFFD
// in place of what cannot be read.
TEST(NativeTitle, ControlCharactersGoAndLineBreaksBecomeSpaces) {
    struct Case {
        std::string raw;
        std::string clean;
    };
    // Only the control character itself goes, so ESC[31m leaves [31m behind. CR and LF become a
    // space each, hence two in a row. The C1 code \xc2\x85 is a line break and becomes a space,
    // while \xc2\x9b is dropped.
    const std::vector<Case> cases = {
        {"notes.txt - Editor", "notes.txt - Editor"},
        {"  kept as it is  ", "  kept as it is  "},
        {"a\tb\nc\r\nd", "a b c  d"},
        {"bell\a, escape\x1b[31mred\x1b[0m, nul" + std::string(1, '\0') + "end",
         "bell, escape[31mred[0m, nulend"},
        {"del\x7f and C1 \xc2\x85next \xc2\x9b"
         "1m",
         "del and C1  next 1m"},
        {"U+2028\u2028U+2029\u2029", "U+2028 U+2029 "},
        {"broken \xff\xfe bytes", "broken \uFFFD\uFFFD bytes"},
        {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\x9d", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\x9d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_title(c.raw), c.clean) << c.raw;
}

TEST(NativeTitle, LongTitlesAreCutOnACodePointBoundary) {
    struct Case {
        std::string unit;
        std::size_t kept;
    };
    // 512 bytes hold 512 one-byte, 256 two-byte, 170 three-byte and 128 four-byte
    // characters.
    const std::vector<Case> cases = {
        {"a", 512}, {"\xc3\xa9", 512}, {"\xe2\x80\x94", 510}, {"\xf0\x9f\x93\x9d", 512}};
    for (const auto& c : cases) {
        std::string raw;
        while (raw.size() < 65536)
            raw += c.unit;
        const std::string clean = clean_title(raw);
        EXPECT_EQ(clean.size(), c.kept) << c.unit;
        EXPECT_TRUE(tracker_core::is_valid_utf8(clean)) << c.unit;
        EXPECT_EQ(clean, raw.substr(0, c.kept)) << c.unit;
    }
    // A 64 KB title of raw escapes between the words keeps only the words, cut.
    std::string hostile;
    while (hostile.size() < 65536)
        hostile += "\x1b%G\x1b(B\x1b-A word\r\n";
    const std::string clean = clean_title(hostile);
    EXPECT_LE(clean.size(), kMaxTitleBytes);
    // The limit must apply after cleaning. Each 16-byte repeat cleans to 13 bytes, so cutting the
    // raw text to 512 bytes first would leave 32 x 13 = 416, below this bound.
    EXPECT_GT(clean.size(), kMaxTitleBytes - 16);
    EXPECT_EQ(clean.find('\x1b'), std::string::npos);
    EXPECT_EQ(clean.substr(0, 20), "%G(B-A word  %G(B-A ");
}

TEST(NativeCompoundText, DecodesLatin1AndUtf8AndReplacesOtherSets) {
    struct Case {
        const char* name;
        std::string raw;
        std::string utf8;
    };
    // A run in an unsupported set gives one U+FFFD, however many characters it holds. The extended
    // segment's length bytes \x80\x89 mean 0 x 128 + 9: seven bytes of name with its \x02
    // terminator, then \xa4\x40. Skipping fewer would let the \x40 through as an @.
    const std::vector<Case> cases = {
        {"plain ASCII", "Terminal", "Terminal"},
        {"Latin-1 right half by default", "caf\xe9", "caf\xc3\xa9"},
        {"Latin-1 named again", "\x1b(B\x1b-Ana\xefve", "na\xc3\xafve"},
        {"a UTF-8 segment", "x \x1b%G\xe2\x80\x94 \xf0\x9f\x93\x9d\x1b%@ y",
         "x \xe2\x80\x94 \xf0\x9f\x93\x9d y"},
        {"an unterminated UTF-8 segment", "x \x1b%G\xc3\xa9", "x \xc3\xa9"},
        {"broken UTF-8 inside a segment", "\x1b%G\xff\x1b%@ok", "\uFFFDok"},
        {"a 94x94 set in GL, then ASCII again", "a\x1b$(B\x30\x21\x30\x22\x1b(Bb", "a\uFFFDb"},
        {"a 96 set other than Latin-1 in GR", "a\x1b-B\xa1\xa2\x1b-A\xe9", "a\uFFFD\xc3\xa9"},
        {"direction sequences are consumed",
         "\x9b"
         "1]abc\x9b]",
         "abc"},
        {"an extended segment is skipped by its length",
         "a\x1b%/1\x80\x89"
         "big5-0\x02\xa4\x40\x1b(Bz",
         "a\uFFFDz"},
        {"tab and newline kept, other controls dropped", "a\tb\nc\x07\x85", "a\tb\nc"},
        {"an escape cut short", "abc\x1b$", "abc"},
    };
    for (const auto& c : cases) {
        const std::string decoded = compound_text_to_utf8(c.raw);
        EXPECT_EQ(decoded, c.utf8) << c.name;
        EXPECT_TRUE(tracker_core::is_valid_utf8(decoded)) << c.name;
    }
}

}  // namespace
}  // namespace app_lib::native
