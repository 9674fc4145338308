/*
 * Checks how the web engine's flags and environment variables are put together: required flags are
 * added to those already present without repeating them, and a rendering backend chosen beforehand
 * is kept.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "shell/run_shell.hpp"

namespace app_lib::shell {
namespace {

TEST(WebEngineFlags, RenderInSoftwareAndTurnTheSandboxOffOnlyForRoot) {
    struct Case {
        const char* current;
        bool as_root;
        const char* expected;
    };
    // Existing flags keep their place and only missing ones are appended, so "--no-sandbox
    // --disable-gpu" stays in its own order for root.
    const Case cases[] = {
        {"", false, "--disable-gpu"},
        {"--disable-gpu", false, "--disable-gpu"},
        {"--lang=de", false, "--lang=de --disable-gpu"},
        {"", true, "--disable-gpu --no-sandbox"},
        {"--disable-gpu", true, "--disable-gpu --no-sandbox"},
        {"--no-sandbox --disable-gpu", true, "--no-sandbox --disable-gpu"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(web_engine_flags(c.current, c.as_root), c.expected)
            << c.current << " root=" << c.as_root;
    }
}

TEST(WebEngineEnvironment, SoftwareRenderingUnlessTheUserChoseOtherwise) {
    ::unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    ::unsetenv("QT_XCB_GL_INTEGRATION");
    ::setenv("QT_QUICK_BACKEND", "rhi", 1);
    prepare_web_engine_environment();
    // The expected value depends on the effective user, so the test holds both as root and as an
    // ordinary user.
    EXPECT_EQ(std::string(std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")),
              web_engine_flags("", ::geteuid() == 0));
    EXPECT_EQ(std::string(std::getenv("QT_XCB_GL_INTEGRATION")), "none");
    EXPECT_EQ(std::string(std::getenv("QT_QUICK_BACKEND")), "rhi");
    ::unsetenv("QT_QUICK_BACKEND");
    // Only the backend was unset, so this second call has to fill in the default.
    prepare_web_engine_environment();
    EXPECT_EQ(std::string(std::getenv("QT_QUICK_BACKEND")), "software");
}

}  // namespace
}  // namespace app_lib::shell
