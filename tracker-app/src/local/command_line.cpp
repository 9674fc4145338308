#include "local/command_line.hpp"

#include <cstdio>

namespace app_lib::command_line {

Parsed parse(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (argument == "--help" || argument == "-h")
            return {Action::Help, {}};
        if (argument == "--version")
            return {Action::Version, {}};
        if (!argument.empty() && argument.front() == '-')
            return {Action::Misuse, "quorvel-app: unknown option '" + argument + "'"};
    }
    return {};
}

std::string usage() {
    return "Usage: quorvel-app [URL]\n"
           "       quorvel-app --help | --version\n"
           "\n"
           "Quorvel App records proof of work for your clients from the tray.\n"
           "\n"
           "  URL        a com.quorvel.app:// link (the browser opens one to finish a\n"
           "             sign-in); it goes to the running instance when there is one\n"
           "  --help     print this text and exit\n"
           "  --version  print the version and exit\n"
           "\n"
           "Environment: SUPABASE_URL, SUPABASE_PUBLISHABLE_KEY, PORTAL_URL, "
           "QUORVEL_PRESENTATION.\n"
           "The log is in $XDG_STATE_HOME/quorvel/ (default ~/.local/state/quorvel/).\n";
}

std::string version_line(std::string_view version) {
    return "quorvel-app " + std::string(version) + "\n";
}

int handle(const Parsed& parsed, std::string_view version) {
    switch (parsed.action) {
        case Action::Run:
            return -1;
        case Action::Help:
            std::fputs(usage().c_str(), stdout);
            return 0;
        case Action::Version:
            std::fputs(version_line(version).c_str(), stdout);
            return 0;
        case Action::Misuse:
            std::fprintf(stderr, "%s\n%s", parsed.complaint.c_str(), usage().c_str());
            return 2;
    }
    return 2;
}

}  // namespace app_lib::command_line
