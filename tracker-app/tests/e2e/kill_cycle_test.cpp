// Crash consistency of the real application: it is killed with SIGKILL again and again at
// random moments around block ends, uploads the backend delays or refuses, and token
// renewals, and started again each time. Afterwards every block that was ever in the
// offline queue is on the backend exactly once, and every stored row has its screenshot.
//
// Time runs 60 times faster in the killed processes (the test-hook clock, honoured only in
// builds with QUORVEL_TEST_HOOKS), so a ten-minute block closes every ten seconds.
//   QUORVEL_KILL_CYCLES   kills to make (default 9)
//   QUORVEL_KILL_SEED     the random seed (default: from the clock; printed either way)

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>

#include "desktop_app.hpp"

namespace e2e {
namespace {

using quorvel_devserver_test::kDemoPlainContract;
using Seconds = std::chrono::duration<double>;

constexpr std::int64_t kScale = 60;
constexpr std::int64_t kBlockSeconds = 600;
const std::string kMemo = "Kill cycle";

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

enum class Moment { BlockEnd, Upload, Renewal };

const char* name_of(Moment m) {
    switch (m) {
        case Moment::BlockEnd:
            return "block end";
        case Moment::Upload:
            return "upload under a fault";
        case Moment::Renewal:
            return "token renewal";
    }
    return "?";
}

class KillCycles : public DesktopApp {
  protected:
    // The real time at which the application's sped-up clock next reaches a block end at
    // least `margin` seconds from now.
    double next_block_end(double margin) const {
        const double now = unix_now();
        const double simulated =
            static_cast<double>(anchor_) + (now - static_cast<double>(anchor_)) * kScale;
        double slot_end = (std::floor(simulated / kBlockSeconds) + 1) * kBlockSeconds;
        for (;; slot_end += kBlockSeconds) {
            const double real =
                static_cast<double>(anchor_) + (slot_end - static_cast<double>(anchor_)) / kScale;
            if (real - now >= margin)
                return real;
        }
    }

    static void sleep_until(double unix_time) {
        const double left = unix_time - unix_now();
        if (left > 0)
            std::this_thread::sleep_for(Seconds(left));
    }

    // Signs in when the launch is signed out (a first launch, or a renewal that the kill
    // left refused), then starts a quorvel.
    void sign_in_if_needed_and_track(PopoverPage& page) {
        ASSERT_TRUE(
            page.wait_until("!document.getElementById('signed-in').hidden ||"
                            " !document.getElementById('auth-idle').hidden",
                            30s));
        if (!page.visible("signed-in")) {
            ++sign_ins_;
            const std::size_t opened = opened_urls().size();
            page.click("signin-btn");
            ASSERT_TRUE(eventually([&] { return opened_urls().size() > opened; }))
                << "the sign-in URL never reached the browser";
            AppLaunch& handoff = launch({authorize_in_browser(opened_urls().back())});
            ASSERT_TRUE(handoff.process.wait_for(20s).has_value());
            ASSERT_TRUE(page.wait_visible("signed-in", true, 30s)) << "never signed in";
        }
        ASSERT_NO_FATAL_FAILURE(start_tracking(page, kDemoPlainContract, kMemo));
    }

    // Every block id in the queue file now, with whether it holds its screenshot.
    void note_queue() {
        if (!fs::exists(queue_file()))
            return;
        for (const auto& row : queued_blocks(queue_file()))
            queued_ever_[row.at("id").get<std::string>()] = row.at("has_screenshot").get<bool>();
    }

    // The sped-up clock meets the real one an hour from now, so until then it runs behind it
    // (from some 59 hours ago): the backend refuses blocks of slots ahead of its own clock.
    std::int64_t anchor_ = static_cast<std::int64_t>(unix_now()) + 3600;
    std::map<std::string, bool> queued_ever_;
    int sign_ins_ = 0;
};

TEST_F(KillCycles, NoBlockIsLostDuplicatedOrStoredWithoutItsScreenshot) {
    const std::uint64_t cycles = env_number("QUORVEL_KILL_CYCLES", 9);
    const std::uint64_t seed = env_number(
        "QUORVEL_KILL_SEED",
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::cout << "kill cycles: " << cycles << ", seed " << seed << "\n";
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> around_end(-0.8, 1.2);
    std::uniform_real_distribution<double> during_upload(0.1, 2.0);

    ::setenv("QUORVEL_TEST_TIME_SCALE", std::to_string(kScale).c_str(), 1);
    ::setenv("QUORVEL_TEST_TIME_ANCHOR", std::to_string(anchor_).c_str(), 1);
    ::setenv("QUORVEL_TEST_TICK_MS", "100", 1);

    std::map<Moment, int> kills;
    for (std::uint64_t cycle = 0; cycle < cycles; ++cycle) {
        const Moment moment = static_cast<Moment>(cycle % 3);
        AppLaunch& app = launch();
        const pid_t pid = app.process.pid();
        {
            auto page = popover();
            ASSERT_NO_FATAL_FAILURE(sign_in_if_needed_and_track(*page));
        }
        // Let one block pass untouched, so that every cycle also leaves work to upload.
        sleep_until(next_block_end(1.0) + 0.5);
        const double end = next_block_end(1.5);
        double kill_at = end + around_end(random);
        if (moment == Moment::Upload) {
            // The block's screenshot upload hangs (or is refused), and the kill lands in it.
            const bool drop = (cycle / 3) % 2 == 1;
            server().add_fault({{"path_prefix", "/storage/v1/object/tracker-screenshots"},
                                {"method", "POST"},
                                {"delay_ms", 2500},
                                {"drop", drop},
                                {"times", 1}});
            kill_at = end + during_upload(random);
        } else if (moment == Moment::Renewal) {
            // The block's upload meets an expired access token and renews the pair; the
            // renewal is slowed so that the kill can fall before or after its answer.
            server().add_fault(
                {{"path_prefix", "/auth/v1/token"}, {"delay_ms", 600}, {"times", 1}});
            sleep_until(end - 0.7);
            server().expire_access_tokens();
            kill_at = end + during_upload(random);
        }
        sleep_until(kill_at);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(app.process.wait_for(10s).has_value());
        ++kills[moment];
        server().clear_faults();
        note_queue();
    }

    // A last launch sends what the kills left queued; its quorvel is ended by the user.
    launch();
    {
        auto page = popover();
        ASSERT_NO_FATAL_FAILURE(sign_in_if_needed_and_track(*page));
        sleep_until(next_block_end(1.0) + 1.0);
        page->click("start-stop-btn");
        ASSERT_TRUE(page->wait_visible("tracking-banner", false));
    }
    ASSERT_TRUE(eventually(
        [&] {
            note_queue();
            return queued_blocks(queue_file()).empty();
        },
        120s, 500ms))
        << queued_blocks(queue_file()).size() << " block(s) still queued";

    const auto stored = stored_blocks(kDemoPlainContract, kMemo);
    std::map<std::string, int> copies;
    std::set<std::string> screenshot_paths;
    int without_screenshot = 0;
    int capture_failed = 0;
    for (const auto& row : stored) {
        ++copies[row.value("id", "")];
        if (row.value("screenshot_missing", false)) {
            ++capture_failed;
            continue;
        }
        const std::string shot = row.value("screenshot_path", "");
        const std::string thumb = row.value("thumbnail_path", "");
        if (shot.empty() || thumb.empty() || !server().object_bytes(shot) ||
            !server().object_bytes(thumb))
            ++without_screenshot;
        else
            screenshot_paths.insert(shot);
    }
    int lost = 0;
    for (const auto& [id, has_screenshot] : queued_ever_)
        lost += copies.count(id) == 0 ? 1 : 0;
    int duplicated = 0;
    for (const auto& [id, n] : copies)
        duplicated += n - 1;

    std::cout << "kill cycles: " << cycles << " kills (" << kills[Moment::BlockEnd] << " at "
              << name_of(Moment::BlockEnd) << ", " << kills[Moment::Upload] << " in an "
              << name_of(Moment::Upload) << ", " << kills[Moment::Renewal] << " around a "
              << name_of(Moment::Renewal) << "), " << sign_ins_ << " sign-in(s); "
              << queued_ever_.size() << " block(s) found queued after a kill, " << stored.size()
              << " stored (" << capture_failed << " without capture); lost " << lost
              << ", duplicated " << duplicated << ", rows without their screenshot "
              << without_screenshot << "\n";
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(duplicated, 0);
    EXPECT_EQ(without_screenshot, 0);
    EXPECT_EQ(screenshot_paths.size(), stored.size() - static_cast<std::size_t>(capture_failed));
    // The harness proves something only if blocks really closed across the kills: each
    // cycle lets one block close before its kill, unless a stalled machine held a tick back
    // past the sleep tolerance (five seconds here) and the quorvel ended itself.
    EXPECT_GE(stored.size(), cycles / 2);
}

}  // namespace
}  // namespace e2e
