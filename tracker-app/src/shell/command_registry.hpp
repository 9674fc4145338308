#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "tracker_core/result.hpp"

namespace app_lib::shell {

// What a command answers: its JSON result, whose object keys keep the order in which they
// were set (the order the views receive), or one plain text for the view.
using CommandResult = tracker_core::Result<nlohmann::ordered_json, std::string>;
using CommandHandler = std::function<CommandResult(const nlohmann::json& args)>;

// Synchronous commands run on the main thread, asynchronous ones on the executor.
enum class Dispatch { Sync, Async };

struct Command {
    Dispatch dispatch = Dispatch::Sync;
    CommandHandler handler;
};

// The table of commands the views may call, by name.
class CommandRegistry {
  public:
    void add(std::string name, Dispatch dispatch, CommandHandler handler);
    const Command* find(std::string_view name) const;

    // Looks the command up and runs it on the calling thread; refuses an unknown name and
    // arguments that are not a JSON object.
    CommandResult call(std::string_view name, const nlohmann::json& args) const;

  private:
    std::map<std::string, Command, std::less<>> commands_;
};

// The plain texts with which the bridge refuses a call before any handler runs.
std::string unknown_command_text(std::string_view name);
// The answer to an asynchronous call whose task was dropped because the application stops.
std::string not_run_text(std::string_view name);
inline constexpr std::string_view kArgsNotObjectText = "command arguments must be a JSON object";

// A handler that converts its arguments first: `parse` turns the JSON object into the
// handler's own argument record or refuses it with a text, and `run` sees only good input.
template <typename Parse, typename Run>
CommandHandler with_args(Parse parse, Run run) {
    return [parse = std::move(parse), run = std::move(run)](const nlohmann::json& args) {
        auto parsed = parse(args);
        if (!parsed)
            return CommandResult(tracker_core::err(std::move(parsed).error()));
        return CommandResult(run(std::move(parsed).value()));
    };
}

}  // namespace app_lib::shell
