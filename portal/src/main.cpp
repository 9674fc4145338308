#include <signal.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "config.hpp"
#include "server.hpp"

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

int main() {
    auto config = portal::load_config(portal::process_environment());
    if (!config) {
        std::cerr << "quorvel-portal: " << config.error() << "\n";
        return 2;
    }
    // Log lines go to standard error: standard output carries only the start-up line.
    spdlog::set_default_logger(spdlog::stderr_color_mt("quorvel_portal"));
    // The stop signals are blocked in every thread; one thread waits for them.
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    try {
        portal::PortalServer server(*config);
        const int port = server.bind();
        if (port < 0) {
            std::cerr << "quorvel-portal: cannot listen on " << config->host << ":" << config->port
                      << "\n";
            return 1;
        }
        std::atomic<bool> stopping{false};
        std::thread waiter([&server, &stopping, signals] {
            int received = 0;
            sigwait(&signals, &received);
            stopping = true;
            server.stop();
        });
        // The socket listens from bind() on, so a client that reads this line can connect.
        std::cout << "listening on http://" << config->host << ":" << port << std::endl;
        const bool served = server.run();
        if (!stopping)
            pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
        return served ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "quorvel-portal: " << e.what() << "\n";
        return 1;
    }
}
