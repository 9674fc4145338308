/*
 * Checks how the autostart entry is quoted, written, replaced and removed, and how the config
 * folder is worked out from XDG_CONFIG_HOME and HOME and then created. The folder tests change the
 * process environment through scoped EnvVar objects, so the calls under test have to run while
 * those objects live. Tests that touch the disk work below a fresh folder from make_temp_dir and
 * remove it at their end. Failures are expected as returned values carrying a text, not as
 * exceptions.
 */
#include "local/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "local/data_dir.hpp"

namespace fs = std::filesystem;
namespace autostart = app_lib::autostart;
namespace data_dir = app_lib::data_dir;

namespace {

// Sets (or, for nullopt, unsets) an environment variable and restores it afterwards.
class EnvVar {
  public:
    // The old value is copied into a string before set runs, because the pointer from getenv need
    // not survive a later setenv or unsetenv of the same name.
    EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        set(value);
    }
    // An empty old_ means the variable was not set before, so it is unset again rather than left
    // as an empty string.
    ~EnvVar() { set(old_); }
    // A copy would restore the variable a second time, possibly undoing a change made in between.
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

  private:
    void set(const std::optional<std::string>& value) {
        // An empty string is still a value: the variable is then set but empty, which the tests
        // tell apart from unset.
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // Holds the pointer, not the text, so the name must outlive the object; the callers here pass
    // string literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not a failure of
// its own.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// mkdtemp writes the chosen name over the six X's, which is why it gets the string's own buffer
// and why the pattern is returned afterwards.
fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "autostart-test-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    return pattern;
}

struct QuoteCase {
    std::string arg;
    std::string quoted;
};

// The backslash rows show both layers: the single backslash in /opt/a\b becomes two inside the
// quotes, then each of those is doubled, giving four. A double quote takes one backslash, which is
// doubled to two. A real tab comes out as the two characters \t.
TEST(AutostartTest, ExecArgumentIsQuotedAndEscapedForDesktopEntries) {
    // A plain path stays bare (launchers that split on spaces would keep quotes in the
    // program's name); one with a reserved character is quoted, where those characters take
    // a backslash and every backslash is doubled again by the string-value escapes; '%' is
    // doubled so it is not a field code.
    const QuoteCase cases[] = {
        {"/usr/bin/quorvel-app", "/usr/bin/quorvel-app"},
        {"/home/a.b/x_y-1/quorvel-app+=@,:", "/home/a.b/x_y-1/quorvel-app+=@,:"},
        {"/opt/100%/q", "/opt/100%%/q"},
        {"/opt/a'b", R"("/opt/a'b")"},
        {"/opt/a(b)~c", R"("/opt/a(b)~c")"},
        {"/opt/a;b&c|d", R"("/opt/a;b&c|d")"},
        {"/opt/a*b?c#d<e>f", R"("/opt/a*b?c#d<e>f")"},
        {"/opt/My Apps/quorvel-app", R"("/opt/My Apps/quorvel-app")"},
        {R"(/opt/a"b)", R"("/opt/a\\"b")"},
        {"/opt/a$b`c", R"("/opt/a\\$b\\`c")"},
        {R"(/opt/a\b)", R"("/opt/a\\\\b")"},
        {"/opt/100% b/q", R"("/opt/100%% b/q")"},
        {"/opt/a\tb", R"("/opt/a\tb")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(autostart::quote_exec_arg(c.arg), c.quoted) << c.arg;
    }
}

TEST(AutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
    const fs::path root = make_temp_dir();
    // Neither config nor autostart exists at this point, so enable has to create both.
    const fs::path entry = root / "config" / "autostart" / "com.quorvel.app.desktop";

    ASSERT_TRUE(autostart::enable(entry, "/opt/My Apps/quorvel-app"));
    EXPECT_EQ(slurp(entry),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Quorvel App\n"
              "Exec=\"/opt/My Apps/quorvel-app\"\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    // Enabling again replaces the entry and leaves nothing else behind.
    ASSERT_TRUE(autostart::set_enabled(true, entry, "/usr/bin/quorvel-app"));
    EXPECT_NE(slurp(entry).find("Exec=/usr/bin/quorvel-app\n"), std::string::npos);
    // One entry in the folder means that replacing the file left no temporary or backup beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), {}), 1);

    ASSERT_TRUE(autostart::set_enabled(false, entry, "/usr/bin/quorvel-app"));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(autostart::disable(entry)) << "an absent entry is already disabled";

    // A file where the autostart folder should be is an error that names the folder.
    std::ofstream(root / "blocked") << "x";
    // The parent here is a regular file, so no folder can be made in its place.
    auto blocked = autostart::enable(root / "blocked" / "com.quorvel.app.desktop", "/q");
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find((root / "blocked").string()), std::string::npos);
    fs::remove_all(root);
}

TEST(AutostartTest, CurrentExecutableIsThisProcess) {
    auto exe = autostart::current_executable();
    ASSERT_TRUE(exe);
    // This is the name of the test binary; renaming the build target means changing it here too.
    EXPECT_EQ(exe->filename(), "app_autostart_test");
}

// For xdg and home, nullopt means unset while "" means set but empty. config_home is the base
// folder, before the application's own part is added.
struct DirCase {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> config_home;  // absent: no data dir
};

// An empty or relative XDG_CONFIG_HOME counts as unset, so rel/cfg with HOME /h gives /h/.config.
TEST(DataDirTest, ConfigHomeFollowsXdgThenHome) {
    const DirCase cases[] = {
        {"xdg set", "/x/cfg", "/h", "/x/cfg"},
        {"xdg unset", std::nullopt, "/h", "/h/.config"},
        {"xdg empty", "", "/h", "/h/.config"},
        {"xdg relative", "rel/cfg", "/h", "/h/.config"},
        {"no home", std::nullopt, std::nullopt, std::nullopt},
        {"empty home", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are set or unset in each row, so the environment of whoever runs the
        // tests cannot decide a result.
        EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
        EnvVar home("HOME", c.home);
        auto dir = data_dir::path();
        auto entry = autostart::entry_path();
        if (c.config_home) {
            ASSERT_TRUE(dir);
            EXPECT_EQ(*dir, fs::path(*c.config_home) / "com.quorvel.app");
            ASSERT_TRUE(entry);
            EXPECT_EQ(*entry, fs::path(*c.config_home) / "autostart" / "com.quorvel.app.desktop");
        } else {
            ASSERT_FALSE(dir);
            EXPECT_EQ(dir.error(), "no data dir");
            ASSERT_FALSE(entry);
            EXPECT_EQ(entry.error(), "no data dir");
            EXPECT_FALSE(data_dir::ensure());
        }
    }
}

TEST(DataDirTest, EnsureCreatesTheDirectoryOwnerOnlyOrReportsTheFixedText) {
    const fs::path root = make_temp_dir();
    {
        // The cfg folder does not exist yet, so two levels have to be created.
        EnvVar xdg("XDG_CONFIG_HOME", (root / "cfg").string());
        auto dir = data_dir::ensure();
        ASSERT_TRUE(dir);
        struct stat st {};
        ASSERT_EQ(::stat(dir->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777u, 0700u);
        EXPECT_TRUE(data_dir::ensure()) << "an existing directory is fine";
    }
    for (const unsigned mode : {0755u, 0777u, 0711u, 0750u}) {
        // A folder left by an older build or a wide umask, with the queue inside it.
        SCOPED_TRACE(mode);
        // to_string prints the mode in decimal, so 0755 gives the folder wide493; the name just
        // has to differ per row.
        const fs::path cfg = root / ("wide" + std::to_string(mode));
        const fs::path dir = cfg / "com.quorvel.app";
        fs::create_directories(dir);
        std::ofstream(dir / "queue.sqlite3") << "rows";
        // chmod is not subject to the umask, unlike the mode given when a folder is created, so
        // the starting mode is exact.
        ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
        EnvVar xdg("XDG_CONFIG_HOME", cfg.string());
        ASSERT_TRUE(data_dir::ensure());
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777u, 0700u);
        std::ifstream in(dir / "queue.sqlite3");
        // Narrowing the folder must leave its contents alone.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "rows");
    }
    {
        std::ofstream(root / "file") << "x";
        // The config home is a regular file here, so nothing can be created below it.
        EnvVar xdg("XDG_CONFIG_HOME", (root / "file").string());
        auto dir = data_dir::ensure();
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error(), "failed to create app data dir");
    }
    fs::remove_all(root);
}

}  // namespace
