/*
 * Runs the development server from the command line: parses the options, binds, prints the address
 * and publishable key, then serves until SIGINT or SIGTERM. A separate thread waits for those
 * signals and stops the server. Exit status is 2 for bad options, 1 for a failed start or serving,
 * and 0 otherwise.
 */
#include <signal.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "options.hpp"
#include "server.hpp"

namespace {

// Log lines go to standard error: standard output carries only the start-up lines.
void log_to_stderr() {
    spdlog::set_default_logger(spdlog::stderr_color_mt("quorvel_devserver"));
}

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = devserver::parse_options(
        args, [](const char* name) -> const char* { return std::getenv(name); });
    if (!options) {
        std::cerr << "quorvel-devserver: " << options.error() << "\n" << devserver::usage_text();
        return 2;
    }
    if (options->show_help) {
        std::cout << devserver::usage_text();
        return 0;
    }
    log_to_stderr();
    // Block the stop signals in every thread; one thread waits for them.
    const sigset_t signals = stop_signals();
    // This must come before any thread is started, since new threads inherit the mask. An
    // unblocked SIGTERM would end the process without stopping the server.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection the client has closed then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    try {
        devserver::DevServer server(*options);
        const int port = server.bind();
        if (port < 0) {
            std::cerr << "quorvel-devserver: cannot listen on " << options->host << ":"
                      << options->port << "\n";
            return 1;
        }
        // Prints the port that bind returned, and flushes so that a reader on a pipe sees the line
        // at once.
        std::cout << "listening on http://" << options->host << ":" << port << std::endl;
        std::cout << "publishable key: " << options->publishable_key << std::endl;
        std::atomic<bool> stopping{false};
        std::thread waiter([&server, &stopping, signals] {
            int received = 0;
            sigwait(&signals, &received);
            // Set before stop, so that main sees it once run returns because of that stop.
            stopping = true;
            server.stop();
        });
        const bool served = server.run();
        // When serving ended by itself, wake the waiter so that it can be joined.
        if (!stopping)
            pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
        return served ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "quorvel-devserver: " << e.what() << "\n";
        return 1;
    }
}
