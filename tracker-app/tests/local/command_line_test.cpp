#include "local/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app_lib::command_line {
namespace {

TEST(CommandLine, EachArgumentListHasOneAction) {
    struct Case {
        std::vector<std::string> arguments;
        Action action;
        std::string complaint;
    };
    const std::string link = "com.quorvel.app://auth/callback?state=s&token_hash=h";
    const Case cases[] = {
        {{}, Action::Run, ""},
        {{link}, Action::Run, ""},
        {{"--help"}, Action::Help, ""},
        {{"-h"}, Action::Help, ""},
        {{"--version"}, Action::Version, ""},
        {{link, "--version"}, Action::Version, ""},
        {{"--version", "--bogus"}, Action::Version, ""},
        {{"--bogus", "--version"}, Action::Misuse, "quorvel-app: unknown option '--bogus'"},
        {{"-x"}, Action::Misuse, "quorvel-app: unknown option '-x'"},
        {{"--"}, Action::Misuse, "quorvel-app: unknown option '--'"},
        {{"--versions"}, Action::Misuse, "quorvel-app: unknown option '--versions'"},
    };
    for (const auto& c : cases) {
        const Parsed parsed = parse(c.arguments);
        const std::string shown = c.arguments.empty() ? "(none)" : c.arguments.front();
        EXPECT_EQ(parsed.action, c.action) << shown;
        EXPECT_EQ(parsed.complaint, c.complaint) << shown;
    }
}

}  // namespace
}  // namespace app_lib::command_line
