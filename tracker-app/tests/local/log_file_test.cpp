/*
 * Checks the log file's line format, permissions, rotation and default folder. Each disk test
 * opens a sink on a folder inside a temporary directory, and the two that log wrap it in a logger
 * from file_logger, flush it and read the files back. The folder test instead changes
 * XDG_STATE_HOME and HOME for the whole process and puts them back itself.
 */
#include "local/log_file.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace app_lib::log_file {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file gives an empty string, so callers check existence or line counts
// themselves.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A newline at the end of the file adds no empty last line.
std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// lstat reports on a link itself rather than its target, and the mask keeps the setuid, setgid and
// sticky bits, so those must be clear as well.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A logger of `target` that writes only to `sink`.
std::shared_ptr<spdlog::logger> file_logger(const std::string& target,
                                            std::shared_ptr<spdlog::sinks::sink> sink) {
    auto logger = std::make_shared<spdlog::logger>(target, std::move(sink));
    // This level is what drops the debug line in the first test.
    logger->set_level(spdlog::level::info);
    return logger;
}

TEST(LogFile, LinesCarryDateTimeTargetAndLevelInOwnerOnlyFiles) {
    test_support::TempDir tmp;
    const fs::path dir = tmp.path() / "state" / "quorvel";
    // A folder and a file left with open permissions (an older run, a copied home) are
    // narrowed.
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    // The text ends with a newline so that the first logged line starts on a line of its own;
    // finding it again later shows that open appends.
    std::ofstream(dir / kFileName) << "[earlier line]\n";
    ::chmod((dir / kFileName).c_str(), 0644);

    auto sink = open(dir);
    ASSERT_TRUE(sink.ok()) << sink.error();
    auto logger = file_logger("app_lib::sync_loop", *sink);
    logger->info("pass finished: {} sent", 2);
    logger->debug("dropped below the threshold");
    logger->warn("check-in failed");
    // Written lines may still sit in a buffer, so they are flushed before the file is read.
    logger->flush();

    const auto lines = lines_of(dir / kFileName);
    // The earlier line plus the info and warning lines; the debug line is absent.
    ASSERT_EQ(lines.size(), 3u) << read_text(dir / kFileName);
    EXPECT_EQ(lines[0], "[earlier line]");
    const std::regex stamped(
        R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} [+-]\d{2}:\d{2}\] \[app_lib::sync_loop\] )"
        R"(\[(info|warning)\] .*)");
    EXPECT_TRUE(std::regex_match(lines[1], stamped)) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("[info] pass finished: 2 sent")) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], stamped)) << lines[2];
    EXPECT_TRUE(lines[2].ends_with("[warning] check-in failed")) << lines[2];
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / kFileName), 0600u);
}

TEST(LogFile, RotatesAtItsCapKeepingTheNewestLinesInOrder) {
    test_support::TempDir tmp;
    const fs::path dir = tmp.path() / "quorvel";
    const mode_t previous = ::umask(0);  // the files must not take the umask's mode
    // Each file may hold 1024 bytes, and two older files are kept beside the current one.
    auto sink = open(dir, Limits{1024, 2});
    ::umask(previous);
    ASSERT_TRUE(sink.ok()) << sink.error();
    auto logger = file_logger("app_lib::tick_loop", *sink);
    // In the format checked above, a line here takes 112 bytes with its newline, so a file holds
    // nine and three files at most 27 of the 200.
    const int count = 200;  // about 20 KB: many times the three files' room
    for (int i = 0; i < count; ++i)
        logger->info("line {:04} {}", i, std::string(40, 'x'));
    logger->flush();

    // Newest last: quorvel.2.log, quorvel.1.log, quorvel.log; nothing older kept.
    const std::vector<fs::path> files = {dir / "quorvel.2.log", dir / "quorvel.1.log",
                                         dir / kFileName};
    EXPECT_FALSE(fs::exists(dir / "quorvel.3.log"));
    std::vector<int> numbers;
    for (const auto& file : files) {
        ASSERT_TRUE(fs::exists(file)) << file;
        EXPECT_LE(fs::file_size(file), 1024u) << file;
        EXPECT_EQ(mode_of(file), 0600u) << file;
        for (const auto& line : lines_of(file)) {
            const auto at = line.find("line ");
            ASSERT_NE(at, std::string::npos) << line;
            // Skips the five characters of "line " and takes the four digits written by {:04};
            // stoi reads 0199 as 199.
            numbers.push_back(std::stoi(line.substr(at + 5, 4)));
        }
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), count - 1);
    EXPECT_GT(numbers.front(), 0);  // the oldest lines went
    // The files were read oldest first, so steps of one prove the order across the file boundaries
    // as well as inside each file.
    for (std::size_t i = 1; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "a gap or a repeat at " << i;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 3);
}

// A relative XDG_STATE_HOME is ignored in favour of HOME, and with neither variable there is no
// folder at all.
TEST(LogFile, TheFolderFollowsXdgStateHome) {
    struct Case {
        const char* state_home;  // nullptr: unset
        const char* home;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"/var/tmp/state", "/home/a", fs::path("/var/tmp/state/quorvel")},
        {"relative/state", "/home/a", fs::path("/home/a/.local/state/quorvel")},
        {nullptr, "/home/a", fs::path("/home/a/.local/state/quorvel")},
        {nullptr, nullptr, std::nullopt},
    };
    const char* saved_state = std::getenv("XDG_STATE_HOME");
    const char* saved_home = std::getenv("HOME");
    // The values are copied because the pointers from getenv need not stay valid once setenv runs.
    const std::optional<std::string> state_before =
        saved_state ? std::optional<std::string>(saved_state) : std::nullopt;
    const std::optional<std::string> home_before =
        saved_home ? std::optional<std::string>(saved_home) : std::nullopt;
    for (const auto& c : cases) {
        c.state_home ? ::setenv("XDG_STATE_HOME", c.state_home, 1) : ::unsetenv("XDG_STATE_HOME");
        c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
        // A failed EXPECT lets the loop go on, so the restoring lines below still run; an ASSERT
        // would return before them.
        EXPECT_EQ(default_dir(), c.expected) << (c.state_home ? c.state_home : "(unset)");
    }
    state_before ? ::setenv("XDG_STATE_HOME", state_before->c_str(), 1)
                 : ::unsetenv("XDG_STATE_HOME");
    home_before ? ::setenv("HOME", home_before->c_str(), 1) : ::unsetenv("HOME");
}

TEST(LogFile, AFileInPlaceOfTheFolderIsAnErrorNamingIt) {
    test_support::TempDir tmp;
    std::ofstream(tmp.path() / "quorvel") << "not a folder\n";
    const auto sink = open(tmp.path() / "quorvel");
    ASSERT_FALSE(sink.ok());
    EXPECT_NE(sink.error().find((tmp.path() / "quorvel").string()), std::string::npos)
        << sink.error();
}

}  // namespace
}  // namespace app_lib::log_file
