// Drives the diary's Chromium tests (tests/browser) against a real quorvel-portal on
// PostgreSQL 15 with the seeded week, contractor A and client C, whom A invited and who
// accepted. The browser tests fail, never skip, when Chromium or the npm packages are missing.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "backend.hpp"
#include "diary_seed.hpp"

namespace portal_test {
namespace {

TEST(PortalDiaryBrowser, BothRolesPagesPassInChromium) {
    Backend backend;
    backend.sql(seed_sql());
    const std::string as = "set role authenticated; set request.jwt.claims to '{\"sub\":\"";
    backend.sql(as + kUserA + "\"}'; select portal.invite_viewer('" + kDiary +
                "', 'c@quorvel.test');");
    backend.sql(as + kUserC + "\"}'; select portal.accept_invitations();");
    PortalProcess portal(backend.env(false));

    const std::string command =
        "PORTAL_URL=http://127.0.0.1:" + std::to_string(portal.port()) +
        " DIARY_CONTRACT=" + kDiary + " TOKEN_CONTRACTOR=" + backend.sign_in(kUserA) +
        " TOKEN_CLIENT=" + backend.sign_in(kUserC) + " DIARY_ARTIFACTS=" + QUORVEL_DIARY_ARTIFACTS +
        " bash " + QUORVEL_DIARY_BROWSER_TESTS + "/run.sh 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "the browser tests failed; screenshots are in " << QUORVEL_DIARY_ARTIFACTS;
}

}  // namespace
}  // namespace portal_test
