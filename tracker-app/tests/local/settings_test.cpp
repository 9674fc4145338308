/*
 * Checks how settings are read, normalised, saved and applied, on real files in a temporary
 * folder. Reading tells three states apart: a missing file gives defaults, a usable one its
 * values, and an unusable one gives defaults with an unknown exclusion list. Saving is tested for
 * its exact bytes, its permissions, the copy made of an unusable original, and what remains after
 * a failure. The fixture attaches a CaptureSink to the settings logger, so log lines are part of
 * the expected results. The last tests cover the command that saves first and then switches the
 * autostart entry.
 */
#include "local/settings.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "local/page_json.hpp"
#include "tracker_core/logging.hpp"

namespace fs = std::filesystem;
using app_lib::settings::Settings;
using app_lib::settings::Stored;
namespace settings = app_lib::settings;

namespace {

// Collects the lines logged to one target as "level: text".
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Takes the mutex that the base class holds while logging and returns a copy, so the result
    // stays valid if more lines arrive.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  protected:
    // The base class calls this with mutex_ already held; locking it again here would deadlock.
    // The payload is a pointer with a length and need not end in a null character, so both are
    // passed.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + ": " +
                         std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

  private:
    std::vector<std::string> lines_;
};

// An unopenable file reads as an empty string.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces whatever the file held. The temporary stream closes at the end of the statement, so the
// bytes are in the file before the next call reads it.
void spit(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Follows links and keeps just the nine permission bits.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777u;
}

// Points XDG_CONFIG_HOME at `dir` for one scope.
class ConfigHome {
  public:
    // The previous value is copied before setenv can invalidate the pointer to it.
    explicit ConfigHome(const fs::path& dir) {
        if (const char* old = std::getenv("XDG_CONFIG_HOME"))
            old_ = old;
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    // An empty old_ stands for a variable that was unset, which differs from one set to an empty
    // string.
    ~ConfigHome() {
        if (old_) {
            ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
    // A second owner would restore the variable twice.
    ConfigHome(const ConfigHome&) = delete;
    ConfigHome& operator=(const ConfigHome&) = delete;

  private:
    std::optional<std::string> old_;
};

// The text expected from save: a two-space indent and no newline at the end. Comparing whole
// strings with it also checks key order.
std::string pretty(const Settings& s) {
    return settings::to_json(s).dump(2);
}

// Gives each test its own folder with an existing data directory but no settings file in it, so a
// missing file is the starting state.
class SettingsFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "settings-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        file = root / "data" / "settings.json";
        fs::create_directories(file.parent_path());
        sink = std::make_shared<CaptureSink>();
        // The logger is found by name and outlives the test, so the sink added here has to be
        // taken off again in TearDown.
        tracker_core::logger("app_lib::settings")->sinks().push_back(sink);
    }
    void TearDown() override {
        auto& sinks = tracker_core::logger("app_lib::settings")->sinks();
        // Compares pointers, so the logger's other sinks stay in place.
        std::erase(sinks, sink);
        fs::remove_all(root);
    }

    // Lists leftovers with the extension .tmp beside the settings file; the tests of failing and
    // concurrent saves expect none.
    std::vector<std::string> temp_files() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(file.parent_path())) {
            if (entry.path().extension() == ".tmp")
                found.push_back(entry.path().string());
        }
        return found;
    }

    fs::path root;
    fs::path file;
    std::shared_ptr<CaptureSink> sink;
};

TEST_F(SettingsFileTest, MissingFileGivesDefaultsAndEmptyListWithoutCreatingIt) {
    EXPECT_EQ(settings::load(file), Settings{});
    // Pins the defaults themselves: a threshold of 20, no launch at login, no excluded
    // applications and version 1.
    EXPECT_EQ(Settings{}, (Settings{20, false, {}, 1}));
    EXPECT_EQ(settings::load_exclusions(file), std::vector<std::string>{});
    // A missing file still counts as readable: its list is known to be empty.
    EXPECT_EQ(settings::exclusions_readable(file), true);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(sink->lines().empty());
}

// Just the start of the message is given, because in many rows the rest is detail that the test
// does not fix.
struct UnusableCase {
    const char* name;
    std::string bytes;
    std::string message_start;
};

// The list comes back as nullopt, not as an empty list, so a caller can tell "nothing is excluded"
// from "what is excluded is unknown". One bad value spoils the whole file: a valid threshold of 30
// beside it is not used either.
TEST_F(SettingsFileTest, UnusableFileGivesDefaultsUnknownListAndStaysUntouched) {
    // Has no closing brace, so that each row can add its own keys and close the object, or fail
    // to.
    const std::string ok_head = R"({"idle_threshold_minutes": 30, "launch_at_login": true)";
    const std::vector<UnusableCase> cases = {
        {"empty", "", "could not be parsed ("},
        {"invalid utf-8 in a name", ok_head + ", \"excluded_apps\": [\"Bad\xff\"]}",
         "could not be read (stream did not contain valid UTF-8)"},
        {"overlong utf-8", ok_head + ", \"excluded_apps\": [\"\xc0\xaf\"]}", "could not be read ("},
        {"no launch_at_login", R"({"idle_threshold_minutes": 30, "excluded_apps": ["Mail"]})",
         "could not be parsed (missing key \"launch_at_login\")"},
        {"no threshold", R"({"launch_at_login": true})", "could not be parsed (missing key"},
        {"duplicate key", ok_head + R"(, "launch_at_login": false})",
         "could not be parsed (duplicate key \"launch_at_login\")"},
        {"duplicate unknown key", ok_head + R"(, "x": 1, "x": 2})",
         "could not be parsed (duplicate key \"x\")"},
        {"negative threshold", R"({"idle_threshold_minutes": -1, "launch_at_login": true})",
         "could not be parsed (\"idle_threshold_minutes\""},
        {"fractional threshold", R"({"idle_threshold_minutes": 20.0, "launch_at_login": true})",
         "could not be parsed ("},
        {"threshold above 32 bits",
         R"({"idle_threshold_minutes": 4294967296, "launch_at_login": true})",
         "could not be parsed ("},
        {"boolean as text", R"({"idle_threshold_minutes": 30, "launch_at_login": "true"})",
         "could not be parsed ("},
        {"null list", ok_head + R"(, "excluded_apps": null})", "could not be parsed ("},
        {"list with a number", ok_head + R"(, "excluded_apps": ["Mail", 3]})",
         "could not be parsed ("},
        {"version negative", ok_head + R"(, "settings_version": -1})", "could not be parsed ("},
        {"not an object", "[]", "could not be parsed ("},
        {"trailing text", ok_head + "} x", "could not be parsed ("},
        // Numbers too large for a double.
        {"threshold 1e400", R"({"idle_threshold_minutes": 1e400, "launch_at_login": true})",
         "could not be parsed ("},
        {"1e999 in the list", ok_head + R"(, "excluded_apps": [1e999]})", "could not be parsed ("},
        {"the bare number 3e777", "3e777", "could not be parsed ("},
        {"unknown key -1e500", ok_head + R"(, "x": -1e500})", "could not be parsed ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(file, c.bytes);
        const auto stored = settings::classify(settings::read_text(file));
        ASSERT_TRUE(std::holds_alternative<Stored::Unusable>(stored.value));
        const auto& message = std::get<Stored::Unusable>(stored.value).message;
        // rfind with position 0 can match just at the start, so a result of 0 means "begins with".
        EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;

        // The sink gathers lines over all rows, so the count is taken afresh for each one.
        const auto logged_before = sink->lines().size();
        // Two loads in a row show that the error is not held back after its first appearance. With
        // the two log lines they account for, the exclusion calls below can have added none.
        EXPECT_EQ(settings::load(file), Settings{});
        EXPECT_EQ(settings::load(file), Settings{});
        EXPECT_EQ(settings::load_exclusions(file), std::nullopt);
        EXPECT_EQ(settings::exclusions_readable(file), false);
        // The bytes are compared after all the reads, since load rewrites some usable files and
        // must not do so here.
        EXPECT_EQ(slurp(file), c.bytes);
        // Each load logs again; load_exclusions never logs.
        const auto lines = sink->lines();
        ASSERT_EQ(lines.size(), logged_before + 2);
        EXPECT_EQ(lines.back(), "error: settings.json " + message +
                                    "; using defaults for this read and leaving the file "
                                    "untouched. The exclusion list is NOT in force.");
    }
}

TEST_F(SettingsFileTest, UnreadableFileIsUnusableNotMissing) {
    fs::create_directory(file);  // reading a directory fails with something other than ENOENT
    const auto stored = settings::classify(settings::read_text(file));
    ASSERT_TRUE(std::holds_alternative<Stored::Unusable>(stored.value));
    // The part in parentheses is left unchecked; what matters is that the file counts as
    // unreadable, not as missing.
    EXPECT_EQ(std::get<Stored::Unusable>(stored.value).message.rfind("could not be read (", 0), 0u);
    EXPECT_EQ(settings::load_exclusions(file), std::nullopt);
}

// Anything but a regular file in the file's place is unusable at once: a FIFO with no
// writer would block the open, a device is no settings file. The reads run on a thread of
// their own so that one that blocks is reported (and its FIFO then released) instead of
// hanging the suite.
TEST_F(SettingsFileTest, ANonRegularFileIsUnusableAndNeverBlocks) {
    struct Case {
        const char* name;
        // A failed ASSERT inside the function leaves that function, not the test around it.
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
    };
    // Carries the results back from the reading thread, so that the checks are made on the test's
    // own thread.
    struct Reads {
        Stored stored;
        std::optional<std::vector<std::string>> exclusions;
        nlohmann::json readable;
        Settings loaded;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the link itself, not the device it points to, and does nothing when there is no
        // file yet.
        fs::remove(file);
        c.make(file);
        // The async policy is needed: a deferred call would run inside get, on this thread, where
        // a blocked read could not be noticed. The future's destructor waits for the thread, so a
        // blocked read has to be freed before this scope ends.
        auto reads = std::async(std::launch::async, [&] {
            return Reads{settings::classify(settings::read_text(file)),
                         settings::load_exclusions(file), settings::exclusions_readable(file),
                         settings::load(file)};
        });
        if (reads.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "a read blocked";
            // Up to 100 tries with a wait of 100 ms each, about ten seconds. One release may not
            // be enough, because the thread makes several reads in turn and each can block on the
            // FIFO.
            for (int i = 0; i < 100 && reads.wait_for(std::chrono::milliseconds(100)) !=
                                           std::future_status::ready;
                 ++i) {
                // Opening the FIFO for writing lets a blocked reader's open go through, and the
                // close then gives it end of file. With O_NONBLOCK the open fails at once when no
                // reader is waiting, hence the check of the descriptor.
                const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (writer >= 0)
                    ::close(writer);
            }
            // A thread that is still stuck cannot be abandoned, as destroying the future would
            // wait for it without end, so the process is stopped instead.
            if (reads.wait_for(std::chrono::seconds(1)) != std::future_status::ready)
                std::abort();
            (void)reads.get();
            continue;
        }
        const Reads r = reads.get();
        ASSERT_TRUE(std::holds_alternative<Stored::Unusable>(r.stored.value));
        // The link row gets this text too, so it is the link's target that is judged.
        EXPECT_EQ(std::get<Stored::Unusable>(r.stored.value).message,
                  "could not be read (not a regular file)");
        EXPECT_EQ(r.exclusions, std::nullopt);
        EXPECT_EQ(r.readable, false);
        EXPECT_EQ(r.loaded, Settings{});
    }
}

// rewritten says whether load must replace the file with the fixed format or leave its bytes
// exactly as stored.
struct LoadCase {
    const char* name;
    std::string stored;
    Settings expected;
    bool rewritten;
};

// The lowest threshold depends on the stored version. Without a version, 5 is raised to 20; with
// version 1, 5 stays and 0 becomes 1. A threshold of 30 without a version is kept, but the file is
// still rewritten because the version becomes 1. Version 4 needs no change, so its unknown key
// survives in the file.
TEST_F(SettingsFileTest, LoadNormalisesAndRewritesOnlyWhenNeeded) {
    const std::vector<LoadCase> cases = {
        {"version 0, low threshold",
         R"({"idle_threshold_minutes":5,"launch_at_login":true})",
         {20, true, {}, 1},
         true},
        {"version 0 written out, threshold kept",
         R"({"idle_threshold_minutes":30,"launch_at_login":false,"settings_version":0})",
         {30, false, {}, 1},
         true},
        {"version 1, threshold 0",
         R"({"idle_threshold_minutes":0,"launch_at_login":false,"settings_version":1})",
         {1, false, {}, 1},
         true},
        {"version 1, threshold 5",
         R"({"idle_threshold_minutes":5,"launch_at_login":false,"excluded_apps":["Mail"],"settings_version":1})",
         {5, false, {"Mail"}, 1},
         false},
        {"later version, large threshold, unknown key",
         R"({"theme":"dark","idle_threshold_minutes":600,"launch_at_login":true,"settings_version":4})",
         {600, true, {}, 4},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(file, c.stored);
        EXPECT_EQ(settings::load(file), c.expected);
        EXPECT_EQ(slurp(file), c.rewritten ? pretty(c.expected) : c.stored);
    }
    // Normalising a usable file is not logged.
    EXPECT_TRUE(sink->lines().empty());
}

// Nothing is trimmed, case-folded, merged or dropped: the spaces around " Mail ", both spellings
// of mail and the empty entry all come back in their order.
TEST_F(SettingsFileTest, ExclusionsComeBackExactlyAsStored) {
    spit(file, R"({"idle_threshold_minutes":20,"launch_at_login":false,)"
               R"("excluded_apps":[" Mail ","mail","Mail","Écrit",""],"settings_version":1})");
    const std::vector<std::string> expected = {" Mail ", "mail", "Mail", "Écrit", ""};
    EXPECT_EQ(settings::load_exclusions(file), expected);
    EXPECT_EQ(settings::exclusions_readable(file), true);
}

// "Blur screenshots" is off unless the file says otherwise; a file that cannot be used blurs.
TEST_F(SettingsFileTest, BlurScreenshotsIsOffUnlessTheFileTurnsItOn) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // nullopt: no file
        bool blur;
    };
    const std::string head = R"({"idle_threshold_minutes":20,"launch_at_login":false)";
    const Case cases[] = {
        {"no file", std::nullopt, false},
        {"an older file", head + "}", false},
        {"off", head + R"(,"blur_screenshots":false})", false},
        {"on", head + R"(,"blur_screenshots":true})", true},
        {"not a boolean", head + R"(,"blur_screenshots":"yes"})", true},
        {"unparsable", std::string("{"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row left, so that the row without a file really has none.
        fs::remove(file);
        if (c.stored)
            spit(file, *c.stored);
        EXPECT_EQ(settings::load_blur_screenshots(file), c.blur);
    }
    // The number 1 is refused rather than taken as true.
    EXPECT_FALSE(settings::from_json(nlohmann::json::parse(head + R"(,"blur_screenshots":1})")));
}

TEST_F(SettingsFileTest, BlurScreenshotsIsWrittenOnlyWhenOnAndReadBack) {
    Settings on{20, false, {"Mail"}, 1};
    // Set by name because the four values in the braces above do not include it.
    on.blur_screenshots = true;
    ASSERT_TRUE(settings::save(on, file));
    // The key comes last, after the version, and the file ends right after the brace.
    EXPECT_THAT(slurp(file),
                ::testing::EndsWith("\"settings_version\": 1,\n  \"blur_screenshots\": true\n}"));
    EXPECT_EQ(settings::load(file), on);
    ASSERT_TRUE(settings::save(Settings{}, file));
    EXPECT_THAT(slurp(file), ::testing::Not(::testing::HasSubstr("blur_screenshots")));
}

TEST_F(SettingsFileTest, SaveWritesTheFixedFormatOwnerOnly) {
    // Neither a nor b exists yet, so save has to create both, owner-only.
    const fs::path nested = root / "a" / "b" / "settings.json";
    ASSERT_TRUE(settings::save(Settings{}, nested));
    EXPECT_EQ(slurp(nested),
              "{\n"
              "  \"idle_threshold_minutes\": 20,\n"
              "  \"launch_at_login\": false,\n"
              "  \"excluded_apps\": [],\n"
              "  \"settings_version\": 1\n"
              "}");
    EXPECT_EQ(mode_of(nested), 0600u);
    EXPECT_EQ(mode_of(root / "a"), 0700u);
    EXPECT_EQ(mode_of(root / "a" / "b"), 0700u);

    // A file that was there with wider permissions is replaced by an owner-only one.
    spit(file, "{}");
    // Opened to 0777 first, so the 0600 found afterwards can only come from the save.
    fs::permissions(file, fs::perms::all);
    ASSERT_TRUE(settings::save(Settings{45, true, {"Mail", "Écrit"}, 1}, file));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(settings::load(file), (Settings{45, true, {"Mail", "Écrit"}, 1}));
}

// The version written is the higher of the one given and the one stored: 0 against 7 writes 7, and
// 9 against 7 writes 9.
TEST_F(SettingsFileTest, SaveDropsUnknownKeysAndNeverLowersTheVersion) {
    spit(file, R"({"idle_threshold_minutes":20,"launch_at_login":false,"theme":"dark",)"
               R"("settings_version":7})");
    ASSERT_TRUE(settings::save(Settings{15, true, {"Mail"}, 0}, file));
    EXPECT_EQ(slurp(file), pretty({15, true, {"Mail"}, 7}));

    ASSERT_TRUE(settings::save(Settings{15, true, {}, 9}, file));
    EXPECT_EQ(settings::load(file).settings_version, 9u);

    // A missing file counts as version 1.
    fs::remove(file);
    ASSERT_TRUE(settings::save(Settings{15, true, {}, 0}, file));
    EXPECT_EQ(slurp(file), pretty({15, true, {}, 1}));
}

// Save writes the value as given; the minimum is applied on reading, and that load also puts the
// raised value into the file.
TEST_F(SettingsFileTest, ThresholdZeroIsWrittenAsZeroAndRaisedByTheNextLoad) {
    ASSERT_TRUE(settings::save(Settings{0, false, {}, 1}, file));
    EXPECT_EQ(slurp(file), pretty({0, false, {}, 1}));
    EXPECT_EQ(settings::load(file).idle_threshold_minutes, 1u);
    EXPECT_EQ(slurp(file), pretty({1, false, {}, 1}));
}

// The first unusable original is the one worth keeping: a later one must not replace the copy,
// even though the settings file itself is overwritten both times.
TEST_F(SettingsFileTest, UnusableOriginalIsCopiedAsideOnceAndNeverOverwritten) {
    const fs::path copy = settings::unreadable_path(file);
    EXPECT_EQ(copy, root / "data" / "settings.json.unreadable");
    // Both cut short and invalid as UTF-8, so the copy has to be made from raw bytes, not from
    // decoded text.
    const std::string first = "{\"idle_threshold_minutes\": 30, \xff";
    spit(file, first);

    ASSERT_TRUE(settings::save(Settings{25, false, {}, 0}, file));
    EXPECT_EQ(slurp(copy), first);
    EXPECT_EQ(mode_of(copy), 0600u);
    // Unusable counts as version 1.
    EXPECT_EQ(slurp(file), pretty({25, false, {}, 1}));
    // Compares the whole list, so this save must log exactly one line.
    EXPECT_EQ(sink->lines(),
              std::vector<std::string>{"warning: settings.json could not be used; the original was "
                                       "copied to " +
                                       copy.string() + " before this save replaced it"});

    spit(file, "second bad file");
    ASSERT_TRUE(settings::save(Settings{26, false, {}, 1}, file));
    EXPECT_EQ(slurp(copy), first);
    EXPECT_EQ(slurp(file), pretty({26, false, {}, 1}));
    EXPECT_EQ(sink->lines().back(), "info: settings.json still cannot be used; " + copy.string() +
                                        " already holds the original, so it is left as it is");

    // A usable file is saved over without touching the copy or logging.
    ASSERT_TRUE(settings::save(Settings{27, false, {}, 1}, file));
    // Still the two lines of the earlier saves.
    EXPECT_EQ(sink->lines().size(), 2u);
    EXPECT_EQ(slurp(copy), first);
}

// The warning about the original is logged before the replacement is tried, so it appears although
// the save then fails and the directory stays.
TEST_F(SettingsFileTest, FailedRenameReturnsTheErrorAndLeavesNoTemporaryFile) {
    // A directory in the file's place can be neither copied nor replaced.
    fs::create_directory(file);
    // Gives the directory contents, so it could not be replaced even as an empty one.
    spit(file / "inside", "x");
    const auto saved = settings::save(Settings{}, file);
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().empty());
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_TRUE(temp_files().empty());
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("error: settings.json could not be used and could not be copied to " +
                                 settings::unreadable_path(file).string() + " (",
                             0),
              0u)
        << lines[0];
    EXPECT_NE(lines[0].find("); this save is about to replace it and the original will be lost"),
              std::string::npos);
}

TEST_F(SettingsFileTest, SaveFailsWhenTheDirectoryCannotBeCreated) {
    spit(root / "blocker", "a file where a directory should be");
    // The parent is a regular file, so the save fails before any settings file exists. The error
    // is the system's own text with no path added.
    const auto saved = settings::save(Settings{}, root / "blocker" / "settings.json");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Not a directory");
}

// The byte 0xff is not valid UTF-8, which the JSON library refuses to write out. That has to come
// back as an error value, with the earlier file intact and no temporary file behind.
TEST_F(SettingsFileTest, UnserialisableRecordIsAnErrorAndTheFileStaysAsItWas) {
    ASSERT_TRUE(settings::save(Settings{30, false, {"Mail"}, 1}, file));
    const std::string before = slurp(file);
    const auto saved = settings::save(Settings{30, false, {"Bad\xff"}, 1}, file);
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().empty());
    EXPECT_EQ(slurp(file), before);
    EXPECT_TRUE(temp_files().empty());
}

// One reader runs against six writers. A file caught half written would not parse, and
// load_exclusions would return nullopt, which the reader counts.
TEST_F(SettingsFileTest, ConcurrentSavesAndReadsNeverSeeAPartialFile) {
    ASSERT_TRUE(settings::save(Settings{}, file));
    std::atomic<bool> done{false};
    std::atomic<int> unknown_reads{0};
    std::thread reader([&] {
        while (!done) {
            if (!settings::load_exclusions(file))
                ++unknown_reads;
        }
    });
    std::vector<std::thread> writers;
    for (std::uint32_t t = 0; t < 6; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        writers.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < 30; ++i) {
                // Makes i % 5 copies of one name, so the lists run from none to four entries and
                // the files differ in length; a mix of two writes would then be likely to show.
                const std::vector<std::string> apps(i % 5, "App " + std::to_string(t));
                // The threshold encodes thread and round: thread 3 in round 12 writes 312.
                EXPECT_TRUE(settings::save(Settings{100 * t + i, t % 2 == 0, apps, 1}, file));
            }
        });
    }
    // The writers are joined before done is set, so the reader keeps going for as long as anything
    // is being written.
    for (auto& w : writers)
        w.join();
    done = true;
    reader.join();

    EXPECT_EQ(unknown_reads, 0);
    const auto stored = settings::classify(settings::read_text(file));
    ASSERT_TRUE(std::holds_alternative<Stored::Loaded>(stored.value));
    // Each thread saves its rounds in order, so whichever save came last overall was some thread's
    // round 29. The remainder by 100 drops the thread's part, as 529 gives 29.
    EXPECT_EQ(std::get<Stored::Loaded>(stored.value).settings.idle_threshold_minutes % 100, 29u);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(SettingsFileTest, DefaultPathIsInTheConfigHomeAndCreatedOwnerOnly) {
    // Has to be in place before the calls without a path, which would otherwise use the real
    // config folder.
    const ConfigHome config_home(root / "config");

    const auto path = settings::settings_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, root / "config" / "com.quorvel.app" / "settings.json");
    // The file does not exist yet, which counts as readable here too.
    EXPECT_EQ(settings::exclusions_readable(), true);
    // The application's folder is not there before this call; the save creates it.
    ASSERT_TRUE(settings::save(Settings{33, false, {"Mail"}, 1}));
    EXPECT_EQ(mode_of(root / "config" / "com.quorvel.app"), 0700u);
    EXPECT_EQ(settings::load(), (Settings{33, false, {"Mail"}, 1}));
    EXPECT_EQ(settings::load_exclusions(), std::vector<std::string>{"Mail"});
    auto got = settings::get_settings();
    ASSERT_TRUE(got);
    // The view receives the record's keys in the order the file has them.
    EXPECT_EQ(app_lib::page_json(*got),
              R"({"idle_threshold_minutes":33,"launch_at_login":false,"excluded_apps":["Mail"],)"
              R"("settings_version":1})");
}

class SaveSettingsCommandTest : public SettingsFileTest {
  protected:
    // Keeps the autostart entry below the test's folder, so the command cannot touch the one of
    // the user running the tests. The program path is merely written into the entry and need not
    // exist.
    settings::CommandPaths paths() const {
        return {file, root / "autostart" / "com.quorvel.app.desktop", "/opt/quorvel/quorvel-app"};
    }
};

TEST_F(SaveSettingsCommandTest, SavesAndSwitchesLaunchAtLogin) {
    spit(file, R"({"idle_threshold_minutes":20,"launch_at_login":false,"settings_version":3})");
    const nlohmann::json on = {
        {"settings",
         {{"idle_threshold_minutes", 12}, {"launch_at_login", true}, {"excluded_apps", {"Mail"}}}}};
    auto result = settings::save_settings(on, paths());
    ASSERT_TRUE(result) << result.error();
    // Success carries a JSON null rather than the saved record.
    EXPECT_TRUE(result->is_null());
    // The view leaves the version out; the stored one is kept.
    EXPECT_EQ(settings::load(file), (Settings{12, true, {"Mail"}, 3}));
    // The autostart folder was not there before, so the command created it along with the entry.
    EXPECT_NE(slurp(paths().autostart_entry).find("Exec=/opt/quorvel/quorvel-app\n"),
              std::string::npos);

    // Changes one value and keeps the rest, so the entry's removal is due to launch_at_login
    // alone.
    nlohmann::json off = on;
    off["settings"]["launch_at_login"] = false;
    ASSERT_TRUE(settings::save_settings(off, paths()));
    EXPECT_FALSE(fs::exists(paths().autostart_entry));
    EXPECT_FALSE(settings::load(file).launch_at_login);
}

// The rows lack a required key, hold a negative threshold, or lack the settings object. Each is
// refused before the file or the entry is written.
TEST_F(SaveSettingsCommandTest, InvalidArgumentWritesNothing) {
    const nlohmann::json cases[] = {
        {{"settings", {{"idle_threshold_minutes", 12}}}},
        {{"settings", {{"idle_threshold_minutes", -3}, {"launch_at_login", true}}}},
        {{"other", 1}},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.dump());
        auto result = settings::save_settings(args, paths());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().rfind("invalid settings: ", 0), 0u);
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(paths().autostart_entry));
}

// The settings are saved before the entry is written, and a failure of the second step does not
// undo the first. A caller that gets this error must therefore expect the new values,
// launch_at_login included, to be in the file already.
TEST_F(SaveSettingsCommandTest, AutostartFailureIsReportedButTheSettingsStaySaved) {
    spit(root / "autostart", "a file where the autostart folder should be");
    const nlohmann::json args = {
        {"settings", {{"idle_threshold_minutes", 12}, {"launch_at_login", true}}}};
    auto result = settings::save_settings(args, paths());
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(paths().autostart_entry.parent_path().string()),
              std::string::npos)
        << result.error();
    EXPECT_EQ(settings::load(file), (Settings{12, true, {}, 1}));
}

// The other half of that order: when the save fails, the command returns its error and leaves the
// entry alone, so launch at login is not switched on for settings that were not stored.
TEST_F(SaveSettingsCommandTest, SaveFailureIsReportedBeforeAutostartIsTouched) {
    // A directory in the file's place makes the final replacement fail.
    fs::create_directory(file);
    const nlohmann::json args = {
        {"settings", {{"idle_threshold_minutes", 12}, {"launch_at_login", true}}}};
    auto result = settings::save_settings(args, paths());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Is a directory");
    EXPECT_FALSE(fs::exists(paths().autostart_entry));
}

}  // namespace
