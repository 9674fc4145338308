#include "local/command_line.hpp"

#include <cstdio>

namespace app_lib::command_line {

namespace {

bool is_option(const std::string& argument) {
    return !argument.empty() && argument.front() == '-';
}

bool is_known_option(const std::string& argument) {
    return argument == "--help" || argument == "-h" || argument == "--version";
}

// A link of the application's URL scheme, whose scheme may come in any case.
bool is_app_link(const std::string& argument) {
    constexpr std::string_view scheme = "com.quorvel.app:";
    if (argument.size() < scheme.size())
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = argument[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != scheme[i])
            return false;
    }
    return true;
}

}  // namespace

Parsed parse(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (is_option(argument) && !is_known_option(argument))
            return {Action::Misuse, "quorvel-app: unknown option '" + argument + "'"};
    }
    if (arguments.size() > 1)
        return {Action::Misuse, "quorvel-app: unexpected argument '" + arguments[1] + "'"};
    if (arguments.empty())
        return {};
    const std::string& argument = arguments.front();
    if (argument == "--help" || argument == "-h")
        return {Action::Help, {}};
    if (argument == "--version")
        return {Action::Version, {}};
    if (!is_app_link(argument))
        return {Action::Misuse, "quorvel-app: not a com.quorvel.app:// link: '" + argument + "'"};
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
