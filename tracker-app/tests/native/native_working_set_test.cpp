// Which mappings the working-set trim releases, and that releasing them in this very
// process loses nothing it wrote.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "native/linux/working_set.hpp"

namespace app_test {
namespace {

using app_lib::native::TrimmableRegion;

// Builds one smaps record: the header line, then the size fields. rss_kb also fills Pss and
// Shared_Clean, and both written counts default to 0, so a record made without them describes
// pages nobody has written.
std::string mapping(const std::string& range, const std::string& perms, const std::string& path,
                    int rss_kb, int anonymous_kb = 0, int private_dirty_kb = 0) {
    std::ostringstream out;
    out << range << ' ' << perms << " 00000000 fe:01 1234                       " << path << '\n'
        << "Size:               1024 kB\n"
        << "Rss:                " << rss_kb << " kB\n"
        << "Pss:                " << rss_kb << " kB\n"
        << "Shared_Clean:       " << rss_kb << " kB\n"
        << "Shared_Dirty:          0 kB\n"
        << "Private_Clean:         0 kB\n"
        << "Private_Dirty:      " << private_dirty_kb << " kB\n"
        << "Anonymous:          " << anonymous_kb << " kB\n"
        << "VmFlags: rd mr mw me\n";
    return out.str();
}

TEST(WorkingSetTest, ReleasesOnlyUnwrittenReadOnlySegmentsOfLoadedFiles) {
    const std::string lib = "/usr/lib/x86_64-linux-gnu/libweb.so.6";
    // Each record after the first two differs from them in something that must rule it out:
    // written pages, a writable or shared mapping, a deleted file, a font rather than a library,
    // nothing resident, or no file at all. In libbreak.so 4 kB written out of 64 is enough to drop
    // the whole mapping.
    const std::string smaps =
        mapping("7f0000000000-7f0000100000", "r--p", lib, 400) +            // rodata
        mapping("7f0000100000-7f0000800000", "r-xp", lib, 2000) +           // code
        mapping("7f0000800000-7f0000900000", "r--p", lib, 300, 300, 300) +  // relocated
        mapping("7f0000900000-7f0000910000", "rw-p", lib, 64, 64, 64) +     // data
        mapping("7f0000a00000-7f0000a10000", "r-xp", "/opt/gone.so (deleted)", 64) +
        mapping("7f0000b00000-7f0000b10000", "r--p", "/usr/share/fonts/a.ttf", 64) +
        mapping("7f0000c00000-7f0000c10000", "r--s", "/memfd:xorg (deleted)", 64) +
        mapping("7f0000d00000-7f0000d10000", "r-xp", "/usr/lib/libcold.so", 0) +
        mapping("7f0000e00000-7f0000e10000", "r-xp", "/usr/lib/libbreak.so", 64, 4, 4) +
        mapping("55d000000000-55d000100000", "rw-p", "[heap]", 900, 900, 900) +
        mapping("7ffd00000000-7ffd00021000", "rw-p", "[stack]", 132, 132, 132);

    const auto regions = app_lib::native::trimmable_regions(smaps);

    // Fatal on a mismatch, because the lines below index both elements.
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].start, 0x7f0000000000u);
    EXPECT_EQ(regions[0].end, 0x7f0000100000u);
    // The size comes from Rss, not from the address range, which spans 0x100000 bytes or 1024 kB
    // here.
    EXPECT_EQ(regions[0].resident_kb, 400u);
    EXPECT_EQ(regions[1].start, 0x7f0000100000u);
    EXPECT_EQ(regions[1].end, 0x7f0000800000u);
    EXPECT_EQ(regions[1].resident_kb, 2000u);
}

TEST(WorkingSetTest, TextThatIsNotSmapsGivesNothing) {
    EXPECT_TRUE(app_lib::native::trimmable_regions("").empty());
    // An Rss line with no mapping header before it must not produce a region.
    EXPECT_TRUE(app_lib::native::trimmable_regions("garbage\nRss: 12 kB\n\n").empty());
}

// Relocated pointers live in read-only pages the loader wrote (a vtable, a table of
// functions); releasing such a page would bring back the file's unrelocated bytes.
struct Shape {
    virtual ~Shape() = default;
    virtual int sides() const { return 0; }
};
struct Square : Shape {
    int sides() const override { return 4; }
};
int twice(int x) {
    return 2 * x;
}
int thrice(int x) {
    return 3 * x;
}
int (*const kTable[])(int) = {&twice, &thrice};

// Reads smaps afresh on each call, so two calls can be compared. If the file cannot be read the
// text stays empty and the sum is 0, which the test's first assertion rejects.
std::size_t resident_code_kb() {
    std::ifstream file("/proc/self/smaps");
    std::ostringstream text;
    text << file.rdbuf();
    std::size_t total = 0;
    for (const TrimmableRegion& r : app_lib::native::trimmable_regions(text.str()))
        total += r.resident_kb;
    return total;
}

TEST(WorkingSetTest, TrimmingThisProcessReleasesCodeAndKeepsWhatWasWritten) {
    const std::string written(1 << 20, 'q');  // heap memory the trim must not touch
    const std::size_t before = resident_code_kb();
    // The total is unsigned, so from 0 the later "less than before" check could never hold.
    ASSERT_GT(before, 0u);

    const auto trimmed = app_lib::native::trim_working_set();

    EXPECT_GT(trimmed.regions, 0u);
    EXPECT_GT(trimmed.released_kb, 0u);
    // Less than before, not zero: code that runs after the trim, this count included, faults its
    // pages back in.
    EXPECT_LT(resident_code_kb(), before);
    // The code runs on, its relocated tables intact, and the heap kept its bytes.
    Square square;
    const Shape& shape = square;
    EXPECT_EQ(shape.sides(), 4);
    // volatile makes the index a run-time read, so the call has to go through the table: entry 1
    // is thrice, and 3 * 7 = 21.
    volatile int pick = 1;
    EXPECT_EQ(kTable[pick](7), 21);
    EXPECT_EQ(written, std::string(1 << 20, 'q'));
    std::ostringstream formatted;
    // Formatting numbers runs library code and locale data that the checks above do not reach.
    formatted << 42 << ' ' << 1.5;
    EXPECT_EQ(formatted.str(), "42 1.5");
}

}  // namespace
}  // namespace app_test
