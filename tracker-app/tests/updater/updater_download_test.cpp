/*
 * Downloads a body from a local test server into a temporary folder and checks the saved bytes,
 * the progress reports and the kind of error. The fixture fills the server before each test, a
 * Chunks object collects what the downloader reports, and a folder listing shows whether stray
 * files remain. The first part of the URL path, sized or chunked, decides whether the answer
 * states its length.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "updater/download.hpp"
#include "updater_fixtures.hpp"

using app_lib::updater::download_to_file;
using app_lib::updater::DownloadErrorKind;
namespace fs = std::filesystem;

namespace {

struct Chunks {
    std::uint64_t bytes = 0;
    std::vector<std::optional<std::uint64_t>> totals;

    app_lib::updater::ChunkObserver observer() {
        // The callback keeps a pointer to this object, which therefore has to outlive the download
        // and stay in place.
        return [this](std::uint64_t length, std::optional<std::uint64_t> total) {
            bytes += length;
            totals.push_back(total);
        };
    }
};

// Nothing but the target (if any) is left in the folder.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    // Directory order is unspecified; no sort is needed because the callers expect one name or
    // none.
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

class UpdaterDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        // The repeating alphabet makes lost or shifted bytes show in the comparison: index 27 is
        // 'b' again, and the last, 299999 % 26 = 11, is 'l'.
        for (std::size_t i = 0; i < 300'000; ++i)
            body_ += static_cast<char>('a' + i % 26);
        server_.put("app.tar.gz", body_);
    }

    updater_test::TempDir dir_;
    updater_test::FileServer server_;
    std::string body_;
};

TEST_F(UpdaterDownload, KnownSizeReachesEveryChunkAndTheFileLandsWhole) {
    Chunks chunks;
    const fs::path target = dir_ / "update.tar.gz";
    const auto done = download_to_file(server_.url("/sized/app.tar.gz"), target, chunks.observer());
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(updater_test::slurp(target), body_);
    EXPECT_EQ(chunks.bytes, body_.size());
    // With an empty list the loop below would pass without checking a total.
    ASSERT_FALSE(chunks.totals.empty());
    for (const auto& total : chunks.totals)
        EXPECT_EQ(total, std::optional<std::uint64_t>(body_.size()));
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"update.tar.gz"});
}

TEST_F(UpdaterDownload, ChunkedAnswerHasNoTotal) {
    Chunks chunks;
    const fs::path target = dir_ / "update.tar.gz";
    const auto done =
        download_to_file(server_.url("/chunked/app.tar.gz"), target, chunks.observer());
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(updater_test::slurp(target), body_);
    // A single report would not show that the body is passed on in pieces.
    EXPECT_GT(chunks.totals.size(), 1u);
    for (const auto& total : chunks.totals)
        EXPECT_EQ(total, std::nullopt);
}

TEST_F(UpdaterDownload, FailuresLeaveNothingBehind) {
    Chunks chunks;
    const fs::path target = dir_ / "update.tar.gz";
    const auto missing = download_to_file(server_.url("/sized/gone"), target, chunks.observer());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, DownloadErrorKind::HttpStatus);
    EXPECT_EQ(missing.error().status, 404);
    EXPECT_EQ(chunks.bytes, 0u) << "an error page must not count as progress";

    // A port nobody listens on: the server's port after it stopped.
    std::string refused_url;
    {
        updater_test::FileServer short_lived;
        refused_url = short_lived.url("/sized/app.tar.gz");
    }
    const auto refused = download_to_file(refused_url, target, chunks.observer());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, DownloadErrorKind::Transport);

    // The server can answer this request; the missing parent folder is what makes it fail.
    const auto unwritable =
        download_to_file(server_.url("/sized/app.tar.gz"), dir_ / "no-such-dir" / "x", {});
    ASSERT_FALSE(unwritable.ok());
    EXPECT_EQ(unwritable.error().kind, DownloadErrorKind::File);

    // All three attempts share this folder, so a partial file from one of them would be seen here.
    EXPECT_TRUE(names_in(dir_.path()).empty());
}

}  // namespace
