#pragma once

#include <string>
#include <vector>

// A core file of the signed-in process would hold the token pair and the sign-in state in
// clear, so the application writes none.
namespace app_lib::native {

// How far the opt-out goes.
//  - `Limit`: the core size limit (soft and hard) is 0. The helper processes the web engine
//    starts inherit it, and /proc/<pid> keeps its owner, so tests and benchmarks that read
//    the application's smaps or attach a profiler as the same user still can.
//  - `LimitAndUndumpable`: the limit, and the process is also marked not dumpable, which
//    stops cores written through a pipe handler, ptrace attaches by other processes of the
//    same user, and reads of /proc/<pid>/mem, environ and smaps by anyone but root.
enum class CoreDumpOptOut { Limit, LimitAndUndumpable };

// The opt-out for this build: `LimitAndUndumpable` in the builds for users, `Limit` in a
// build with the test hooks (whose tests and benchmarks read the process from outside).
CoreDumpOptOut core_dump_opt_out_for_build(bool test_hooks);

// Applies `opt_out` to this process; the failures (empty when it all held), each a fixed text
// with the system's reason.
std::vector<std::string> forbid_core_dumps(CoreDumpOptOut opt_out);

}  // namespace app_lib::native
