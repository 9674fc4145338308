/*
 * Feeds argument lists to parse and checks the action and the complaint that come back, row by
 * row, including the exact wording of each complaint.
 */
#include "local/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app_lib::command_line {
namespace {

// The rows fix an order of precedence. An unknown option is reported wherever it stands, so both
// --version --bogus and --bogus --version complain about --bogus. Otherwise a second argument is
// unexpected even when it repeats a valid first one. The link's scheme is matched without regard
// to case, and without the full scheme and its separator a word is not a link.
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
        {{"COM.Quorvel.App://auth/callback?state=s"}, Action::Run, ""},
        {{link, "--version"}, Action::Misuse, "quorvel-app: unexpected argument '--version'"},
        {{"--version", "extra"}, Action::Misuse, "quorvel-app: unexpected argument 'extra'"},
        {{"--help", "--help"}, Action::Misuse, "quorvel-app: unexpected argument '--help'"},
        {{link, link}, Action::Misuse, "quorvel-app: unexpected argument '" + link + "'"},
        {{"--version", "--bogus"}, Action::Misuse, "quorvel-app: unknown option '--bogus'"},
        {{"--bogus", "--version"}, Action::Misuse, "quorvel-app: unknown option '--bogus'"},
        {{"foo"}, Action::Misuse, "quorvel-app: not a com.quorvel.app:// link: 'foo'"},
        {{"https://example.com/"},
         Action::Misuse,
         "quorvel-app: not a com.quorvel.app:// link: 'https://example.com/'"},
        {{"com.quorvel.ap"},
         Action::Misuse,
         "quorvel-app: not a com.quorvel.app:// link: 'com.quorvel.ap'"},
        {{"-x"}, Action::Misuse, "quorvel-app: unknown option '-x'"},
        {{"--"}, Action::Misuse, "quorvel-app: unknown option '--'"},
        {{"--versions"}, Action::Misuse, "quorvel-app: unknown option '--versions'"},
    };
    for (const auto& c : cases) {
        const Parsed parsed = parse(c.arguments);
        std::string shown = c.arguments.empty() ? "(none)" : "";
        for (const auto& argument : c.arguments)
            shown += argument + " ";
        // The joined arguments identify the failing row, with (none) standing for the empty list.
        EXPECT_EQ(parsed.action, c.action) << shown;
        EXPECT_EQ(parsed.complaint, c.complaint) << shown;
    }
}

}  // namespace
}  // namespace app_lib::command_line
