/*
 * Checks the toast's wording, page address, place on the screen and shutter sound without opening
 * a window. Tables of cases go through notice_for, percent_encode and toast_position, and results
 * are compared as whole values, so a change to a text, a height or an offset shows up here. The
 * sound test works on real processes instead: its fixture swaps PATH for a directory of small
 * shell scripts, and the test reads back the arguments a script recorded. That fixture changes the
 * environment of the whole process and restores it in TearDown.
 */
#include "toast/screenshot_toast.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tracker_core/text.hpp"

namespace app_lib::screenshot_toast {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ToastPosition. Inside the unnamed namespace below it would not be found, and a failed comparison
// would print raw bytes.
void PrintTo(const ToastPosition& p, std::ostream* os) {
    *os << "(" << p.x << ", " << p.y << ")";
}

namespace {

// Starts with a space because it is joined straight onto the label. With an empty label the
// expected subtitle therefore begins with that space.
const std::string kPostponedTail =
    " is in front. Trying again in a minute. Your time still counts.";

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST(NoticeFor, TakenAndWithheldHaveTheirFixedTexts) {
    EXPECT_EQ(notice_for(NoticeKind::Taken),
              (Notice{"Screenshot taken", "Saved to your proof", "ok", 78}));
    EXPECT_EQ(notice_for(NoticeKind::Withheld),
              (Notice{"Screenshot withheld",
                      "An excluded app was in front. Your time still counts.", "muted", 96}));
    const Notice postponed = notice_for(NoticeKind::Postponed, "Firefox");
    EXPECT_EQ(postponed,
              (Notice{"Screenshot postponed", "Firefox" + kPostponedTail, "muted", 110}));
}

// Some labels are fixed phrases that select a sentence of their own; others are taken as an app's
// name and put into the never-capture sentence. The height goes with the sentence and not with its
// length: the "could not be identified" text has 65 characters and expects 96, while the KeePassXC
// text has 64 and expects 110.
TEST(NoticeFor, WithheldSubtitleGivesTheCaptureLabelsReason) {
    const std::string tail = " Your time still counts.";
    struct Case {
        const char* what;
        std::string label;
        std::string subtitle;
        int height;
    };
    const Case cases[] = {
        {"the front app could not be identified", "an app we could not identify",
         "The app in front could not be identified." + tail, 96},
        {"the exclusion list could not be read", "an app we could not check",
         "Your never-capture list could not be read." + tail, 96},
        {"a listed app", "KeePassXC", "KeePassXC is on your never-capture list." + tail, 110},
        {"a long app name is shortened", repeat("k", 33),
         repeat("k", 30) + "\u2026 is on your never-capture list." + tail, 110},
        {"the retry came too late", "the app that was in front",
         "An excluded app was in front." + tail, 96},
        {"no label known", "", "An excluded app was in front." + tail, 96},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(notice_for(NoticeKind::Withheld, c.label),
                  (Notice{"Screenshot withheld", c.subtitle, "muted", c.height}))
            << c.what;
    }
}

// Width counts an ASCII character as 1 and the others used here as 2, whatever their byte length.
// Sixteen kana make 32 and stay whole; seventeen make 34 and are cut to fifteen, which is 30, plus
// the ellipsis. With 29 ASCII letters and two wide ones the total is 33, and the cut stops at 29
// because the next character would reach 31.
TEST(NoticeFor, PostponedLabelIsKeptUpToWidth32AndElseCutToWidth30) {
    const std::string e = "\u00e9";         // width 2, two bytes
    const std::string kana = "\u30a2";      // width 2, three bytes
    const std::string face = "\U0001F600";  // width 2, four bytes
    struct Case {
        const char* what;
        std::string label;
        std::string shown;
    };
    const Case cases[] = {
        {"32 ASCII letters", repeat("a", 32), repeat("a", 32)},
        {"33 ASCII letters", repeat("b", 33), repeat("b", 30) + "\u2026"},
        {"16 non-ASCII characters", repeat(kana, 16), repeat(kana, 16)},
        {"17 non-ASCII characters", repeat(kana, 17), repeat(kana, 15) + "\u2026"},
        {"31 ASCII then one wide: cut at 30", repeat("c", 31) + e, repeat("c", 30) + "\u2026"},
        {"29 ASCII then wide ones: a wide one never straddles 30", repeat("d", 29) + e + e,
         repeat("d", 29) + "\u2026"},
        {"four-byte characters count as one", repeat(face, 17), repeat(face, 15) + "\u2026"},
        {"empty label", "", ""},
        {"a stray byte becomes U+FFFD", "Ed\xFFitor", "Ed\uFFFDitor"},
        {"each byte of a cut sequence becomes U+FFFD", "Tool\xE3\x82", "Tool\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(notice_for(NoticeKind::Postponed, c.label).subtitle, c.shown + kPostponedTail)
            << c.what;
    }
}

// Encoding works on UTF-8 bytes, not characters, so the two-byte é becomes %C3%A9 and the
// three-byte ellipsis becomes three escapes.
TEST(PagePath, EncodesEveryByteButUnreservedOnes) {
    struct Case {
        std::string text;
        std::string encoded;
    };
    const Case cases[] = {
        {"Screenshot taken", "Screenshot%20taken"},
        {"Tom & Jerry", "Tom%20%26%20Jerry"},
        {"a=b?c#d+e/f%g", "a%3Db%3Fc%23d%2Be%2Ff%25g"},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"caf\u00e9 \u2026", "caf%C3%A9%20%E2%80%A6"},
        {"<b>\"x\"</b>", "%3Cb%3E%22x%22%3C%2Fb%3E"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tracker_core::percent_encode(c.text), c.encoded) << c.text;

    EXPECT_EQ(page_path(notice_for(NoticeKind::Taken)),
              "toast.html?title=Screenshot%20taken&sub=Saved%20to%20your%20proof&tone=ok");
    // Left unencoded, this subtitle would add a second tone parameter to the query ahead of the
    // real one.
    EXPECT_EQ(page_path(Notice{"A & B", "x&tone=ok", "muted", 96}),
              "toast.html?title=A%20%26%20B&sub=x%26tone%3Dok&tone=muted");
}

TEST(ToastPosition, SixteenPointsFromTheTopRightOfThePrimaryDisplay) {
    struct Case {
        const char* what;
        std::optional<PrimaryDisplay> display;
        ToastPosition expected;
    };
    // A usable display gives x = origin + floor(width / scale) - 288 and y = origin + 16. For 2560
    // at scale 1.5 that is 1706 - 288 = 1418. A missing display, a zero width or a zero scale
    // gives the fixed place (800, 16), which also keeps the division away from zero.
    const Case cases[] = {
        {"1280 wide at scale 1", PrimaryDisplay{0, 0, 1280, 1.0}, {992, 16}},
        {"2880 physical at scale 2", PrimaryDisplay{0, 0, 2880, 2.0}, {1152, 16}},
        {"fractional scale rounds the width down", PrimaryDisplay{0, 0, 2560, 1.5}, {1418, 16}},
        {"primary display right of another", PrimaryDisplay{1920, 0, 1280, 1.0}, {2912, 16}},
        {"primary display below another", PrimaryDisplay{0, 1080, 1920, 1.0}, {1632, 1096}},
        {"unknown display", std::nullopt, {800, 16}},
        {"no width", PrimaryDisplay{0, 0, 0, 1.0}, {800, 16}},
        {"no scale factor", PrimaryDisplay{0, 0, 1280, 0.0}, {800, 16}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toast_position(c.display), c.expected) << c.what;
}

// A directory on PATH holding fake sound players that write their arguments to a file.
class FakePlayers : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of one another's
        // directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("toast-players-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const char* path = std::getenv("PATH");
        // Copied into a string because the setenv below may invalidate the pointer getenv
        // returned. PATH is then replaced, not extended, so a sound player installed on the
        // machine can't be picked up.
        saved_path_ = path != nullptr ? path : "";
        ::setenv("PATH", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }

    void install(const std::string& name) {
        const auto script = dir_ / name;
        // The script writes to a temporary name and renames it, so a reader that waits for the
        // .args file can't see it half written. It calls /bin/mv by full path because PATH holds
        // only the fake players. The unnamed stream closes at the end of the statement, before the
        // script can be run.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\"\n"
                                 "/bin/mv \"$0.args.tmp\" \"$0.args\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    // The arguments the player was started with, once it has written them.
    std::optional<std::string> arguments_of(const std::string& name) {
        const auto file = dir_ / (name + ".args");
        // Polls for up to 200 × 25 ms = 5 s, then reports a missing file as nullopt.
        for (int i = 0; i < 200 && !std::filesystem::exists(file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (!std::filesystem::exists(file))
            return std::nullopt;
        std::stringstream text;
        text << std::ifstream(file).rdbuf();
        return text.str();
    }

    std::filesystem::path dir_;
    std::string saved_path_;
};

TEST_F(FakePlayers, ShutterSoundPrefersCanberraThenPaplay) {
    EXPECT_FALSE(play_camera_shutter()) << "no player on PATH is not an error";

    install("paplay");
    ASSERT_TRUE(play_camera_shutter());
    EXPECT_EQ(arguments_of("paplay"), "/usr/share/sounds/freedesktop/stereo/camera-shutter.oga\n");

    install("canberra-gtk-play");
    // Clears the first run's record while paplay itself stays installed. The file's absence at the
    // end then shows that canberra-gtk-play was chosen over an available paplay.
    std::filesystem::remove(dir_ / "paplay.args");
    ASSERT_TRUE(play_camera_shutter());
    EXPECT_EQ(arguments_of("canberra-gtk-play"), "-i\ncamera-shutter\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "paplay.args"));
}

}  // namespace
}  // namespace app_lib::screenshot_toast
