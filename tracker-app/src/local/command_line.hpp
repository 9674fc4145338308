#pragma once

#include <string>
#include <string_view>
#include <vector>

// What the command line asks for: nothing, one of --help, -h and --version alone, or one
// link of the application's URL scheme (a sign-in link opened by the browser arrives as one).
namespace app_lib::command_line {

enum class Action {
    Run,      // start (or hand the arguments to the running instance)
    Help,     // print the usage to standard output, exit 0
    Version,  // print the version to standard output, exit 0
    Misuse,   // print the complaint and the usage to standard error, exit 2
};

struct Parsed {
    Action action = Action::Run;
    std::string complaint;  // for Misuse: the first line to print, naming the argument
};

// The arguments after the program name. An argument starting with "-" that is none of the
// options, a second argument, and a lone argument that is neither an option nor a
// "com.quorvel.app:" link are misuses, each named in the complaint.
Parsed parse(const std::vector<std::string>& arguments);

// The usage text, ending in a newline.
std::string usage();

// "quorvel-app <version>" and a newline.
std::string version_line(std::string_view version);

// Handles Help, Version and Misuse on the process's standard streams and returns the exit
// code; returns -1 for Run, when the application should start.
int handle(const Parsed& parsed, std::string_view version);

}  // namespace app_lib::command_line
