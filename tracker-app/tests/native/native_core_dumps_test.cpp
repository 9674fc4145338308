// The core-dump opt-out, applied in a child process so this test's own process keeps its
// limits: the core size limit goes to 0 (soft and hard) in every build, and the process is
// marked not dumpable only in the builds for users.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "native/linux/core_dumps.hpp"

namespace app_test {
namespace {

using app_lib::native::core_dump_opt_out_for_build;
using app_lib::native::CoreDumpOptOut;
using app_lib::native::forbid_core_dumps;

// What a process looked like after the opt-out.
struct Outcome {
    bool applied = false;
    rlim_t soft = RLIM_INFINITY;
    rlim_t hard = RLIM_INFINITY;
    int dumpable = -1;
};

// Runs the opt-out in a forked child and reads back its limits and dumpable flag.
Outcome opt_out_in_child(CoreDumpOptOut opt_out) {
    std::array<int, 2> pipe_fds{};
    if (pipe(pipe_fds.data()) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        Outcome seen;
        seen.applied = forbid_core_dumps(opt_out).empty();
        rlimit limit{};
        getrlimit(RLIMIT_CORE, &limit);
        seen.soft = limit.rlim_cur;
        seen.hard = limit.rlim_max;
        seen.dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        const bool written = write(pipe_fds[1], &seen, sizeof seen) == sizeof seen;
        _exit(written ? 0 : 1);
    }
    close(pipe_fds[1]);
    Outcome seen;
    const bool read_all = read(pipe_fds[0], &seen, sizeof seen) == sizeof seen;
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return read_all ? seen : Outcome{};
}

TEST(CoreDumps, TheBuildsForUsersAreUndumpableAndTestBuildsKeepOnlyTheLimit) {
    EXPECT_EQ(core_dump_opt_out_for_build(false), CoreDumpOptOut::LimitAndUndumpable);
    EXPECT_EQ(core_dump_opt_out_for_build(true), CoreDumpOptOut::Limit);
}

TEST(CoreDumps, EachOptOutLeavesNoCoreSizeAndTheDumpableFlagItPromises) {
    // The runner may itself be undumpable (a setuid parent); the limit case then keeps
    // whatever it inherited.
    const int inherited = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    struct Case {
        const char* name;
        CoreDumpOptOut opt_out;
        int dumpable;
    };
    for (const Case& c : {Case{"limit", CoreDumpOptOut::Limit, inherited},
                          Case{"limit and undumpable", CoreDumpOptOut::LimitAndUndumpable, 0}}) {
        SCOPED_TRACE(c.name);
        const Outcome seen = opt_out_in_child(c.opt_out);
        EXPECT_TRUE(seen.applied);
        EXPECT_EQ(seen.soft, 0u);
        EXPECT_EQ(seen.hard, 0u);
        EXPECT_EQ(seen.dumpable, c.dumpable);
    }
}

}  // namespace
}  // namespace app_test
