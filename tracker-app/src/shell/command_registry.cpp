#include "shell/command_registry.hpp"

namespace app_lib::shell {

void CommandRegistry::add(std::string name, Dispatch dispatch, CommandHandler handler) {
    commands_.insert_or_assign(std::move(name), Command{dispatch, std::move(handler)});
}

const Command* CommandRegistry::find(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

CommandResult CommandRegistry::call(std::string_view name, const nlohmann::json& args) const {
    const Command* command = find(name);
    if (command == nullptr)
        return tracker_core::err(unknown_command_text(name));
    if (!args.is_object())
        return tracker_core::err(std::string(kArgsNotObjectText));
    return command->handler(args);
}

std::string unknown_command_text(std::string_view name) {
    return "unknown command: " + std::string(name);
}

std::string not_run_text(std::string_view name) {
    return "command " + std::string(name) + " was not run: the application is stopping";
}

}  // namespace app_lib::shell
