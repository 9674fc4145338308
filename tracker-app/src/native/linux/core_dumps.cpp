#include "native/linux/core_dumps.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace app_lib::native {

namespace {

std::string with_reason(const char* text) {
    return std::string(text) + ": " + std::strerror(errno);
}

}  // namespace

CoreDumpOptOut core_dump_opt_out_for_build(bool test_hooks) {
    return test_hooks ? CoreDumpOptOut::Limit : CoreDumpOptOut::LimitAndUndumpable;
}

std::vector<std::string> forbid_core_dumps(CoreDumpOptOut opt_out) {
    std::vector<std::string> failures;
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_CORE, &none) != 0)
        failures.push_back(with_reason("cannot set the core size limit to 0"));
    if (opt_out == CoreDumpOptOut::LimitAndUndumpable && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        failures.push_back(with_reason("cannot mark the process as not dumpable"));
    return failures;
}

}  // namespace app_lib::native
