/*
 * Passes JSON arguments through a command registry and checks both the answers and the refusal
 * texts. The registered command joins a parser and a handler with with_args, so a call turns JSON
 * into a typed struct first, and a parse error ends it before the handler. The fixture counts
 * handler runs to tell the two outcomes apart. The last test calls the argument readers directly,
 * without a registry.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "shell/command_args.hpp"
#include "shell/command_registry.hpp"

namespace app_lib::shell {
namespace {

using nlohmann::json;

struct ContractArgs {
    tracker_core::Uuid contract_id;
    std::string memo;
};

// A reader's error text becomes the parser's own error, which is how the texts in the refusal
// table reach the caller.
ArgResult<ContractArgs> parse_contract_args(const json& args) {
    QUORVEL_TRY(id, arg_uuid(args, "contractId"));
    QUORVEL_TRY(memo, arg_string(args, "memo"));
    return ContractArgs{id, memo};
}

// A registry with one command that counts how often its body ran.
class CommandTable : public ::testing::Test {
  protected:
    void SetUp() override {
        registry.add("start", Dispatch::Sync,
                     with_args(parse_contract_args, [this](const ContractArgs& a) {
                         ++runs;
                         return CommandResult(
                             json{{"contract", a.contract_id.to_string()}, {"memo", a.memo}});
                     }));
    }

    CommandRegistry registry;
    // Read right after call() returns, with no wait or lock, so the handler must have finished by
    // then.
    int runs = 0;
};

TEST_F(CommandTable, RunsTheHandlerWithConvertedArguments) {
    const auto result = registry.call(
        "start", json{{"contractId", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}, {"memo", "m"}});
    ASSERT_TRUE(result.ok()) << result.error();
    // The UUID goes in as upper case and comes back as lower case, which shows that the handler
    // received a parsed value and not the caller's text.
    EXPECT_EQ(result.value(),
              (json{{"contract", "6f9619ff-8b86-d011-b42d-00c04fc964ff"}, {"memo", "m"}}));
    EXPECT_EQ(runs, 1);
}

TEST_F(CommandTable, RefusesBadInputWithAPlainTextBeforeTheHandlerRuns) {
    struct Case {
        const char* name;
        json args;
        std::string text_starts;
    };
    // A null contractId counts as missing, while the number 12 is present but of the wrong kind,
    // so the two get different texts.
    const Case cases[] = {
        {"start", json{{"memo", "m"}}, "missing argument \"contractId\""},
        {"start", json{{"contractId", nullptr}, {"memo", "m"}}, "missing argument \"contractId\""},
        {"start", json{{"contractId", "not-a-uuid"}, {"memo", "m"}},
         "argument \"contractId\" is not a valid UUID: "},
        {"start", json{{"contractId", 12}, {"memo", "m"}}, "argument \"contractId\" must be text"},
        {"start", json{{"contractId", "6f9619ff-8b86-d011-b42d-00c04fc964ff"}},
         "missing argument \"memo\""},
        {"start", json::array({1, 2}), "command arguments must be a JSON object"},
        {"stop", json::object(), "unknown command: stop"},
    };
    for (const auto& c : cases) {
        const auto result = registry.call(c.name, c.args);
        ASSERT_FALSE(result.ok()) << c.args.dump();
        // rfind with position 0 can match at the start alone, so this is a prefix test. The
        // invalid UUID text goes on after its colon with a detail that is not pinned here.
        EXPECT_EQ(result.error().rfind(c.text_starts, 0), 0u)
            << c.args.dump() << " gave: " << result.error();
    }
    EXPECT_EQ(runs, 0);
}

TEST(CommandArgs, ReadersRefuseTheWrongKindOfValue) {
    // The value of "big" is 2^64 - 1, which does not fit a signed 64-bit integer. arg_int must
    // refuse it, not wrap it to -1.
    const json args = {{"flag", true},
                       {"count", 3},
                       {"big", 18446744073709551615ull},
                       {"text", "x"},
                       {"none", nullptr}};
    EXPECT_TRUE(arg_bool(args, "flag").ok());
    EXPECT_FALSE(arg_bool(args, "count").ok());
    EXPECT_EQ(arg_int(args, "count").value(), 3);
    EXPECT_FALSE(arg_int(args, "big").ok());
    EXPECT_FALSE(arg_int(args, "text").ok());
    // For an optional argument, null and absent both succeed with no value. A present value of
    // another kind is still an error, as the "flag" check shows.
    EXPECT_EQ(arg_optional_string(args, "none").value(), std::nullopt);
    EXPECT_EQ(arg_optional_string(args, "absent").value(), std::nullopt);
    EXPECT_EQ(arg_optional_string(args, "text").value(), "x");
    EXPECT_EQ(arg_optional_string(args, "flag").error(), "argument \"flag\" must be text");
}

}  // namespace
}  // namespace app_lib::shell
