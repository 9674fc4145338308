/*
 * Checks that the switch turning the sandbox off is added for root alone, behind the flags already
 * given.
 */
#include <gtest/gtest.h>

#include "shell/run_shell.hpp"

namespace app_lib::shell {
namespace {

TEST(WebEngineFlags, TurnTheSandboxOffOnlyForRoot) {
    struct Case {
        const char* current;
        bool as_root;
        const char* expected;
    };
    // The separating space appears only after existing flags, and a switch that is already present
    // is not repeated.
    const Case cases[] = {
        {"", false, ""},
        {"--disable-gpu", false, "--disable-gpu"},
        {"", true, "--no-sandbox"},
        {"--disable-gpu", true, "--disable-gpu --no-sandbox"},
        {"--no-sandbox --disable-gpu", true, "--no-sandbox --disable-gpu"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(web_engine_flags(c.current, c.as_root), c.expected)
            << c.current << " root=" << c.as_root;
    }
}

}  // namespace
}  // namespace app_lib::shell
