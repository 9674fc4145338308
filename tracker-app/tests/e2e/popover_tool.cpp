// quorvel-popover-tool: drives the popover page of a running quorvel-app over the web
// engine's DevTools port (the app started with QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:PORT),
// for scripts such as scripts/run --headless.
//
//   quorvel-popover-tool free-port                      a free loopback port, printed
//   quorvel-popover-tool --port PORT wait-ready [SECONDS]
//                                  until the page has loaded and its bridge answers
//   quorvel-popover-tool --port PORT click ID           clicks the element (enabled only)
//   quorvel-popover-tool --port PORT wait-visible ID [SECONDS]
//                                  until the element and its ancestors lack "hidden"
//   quorvel-popover-tool --port PORT wait-until EXPRESSION [SECONDS]
//                                  until the JavaScript expression is true in the page
//
// Waits default to 20 seconds. Exit status 0 on success, 1 on failure or time-out (with the
// reason on standard error), 2 on a usage error.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cdp_client.hpp"
#include "shell_desktop.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const std::string kPopoverPage = "qrc:/ui/index.html";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string js_string(const std::string& text) {
    return json(text).dump();
}

// The WebSocket path of the popover page's DevTools target, if the port lists it.
std::optional<std::string> page_target(int port) {
    for (const auto& target : json::parse(shell_test::devtools_get(port, "/json/list"))) {
        const std::string socket = target.value("webSocketDebuggerUrl", "");
        if (target.value("url", "") == kPopoverPage && !socket.empty())
            return socket.substr(socket.find("/devtools/"));
    }
    return std::nullopt;
}

// A connection to the popover page, made again after a failure.
class Popover {
  public:
    explicit Popover(int port) : port_(port) {}

    json eval(const std::string& expression) {
        try {
            return connection().evaluate(expression);
        } catch (const std::exception&) {
            page_.reset();
            throw;
        }
    }

  private:
    shell_test::CdpPage& connection() {
        if (!page_) {
            const auto path = page_target(port_);
            if (!path)
                throw std::runtime_error("no DevTools target shows " + kPopoverPage);
            page_ = std::make_unique<shell_test::CdpPage>(port_, *path);
        }
        return *page_;
    }

    int port_;
    std::unique_ptr<shell_test::CdpPage> page_;
};

// Evaluates `expression` every 200 ms until it is true or `seconds` pass; errors (no page
// yet, a script failure) count as false. Whether it held, and the last error otherwise.
bool wait_until(Popover& page, const std::string& expression, double seconds,
                std::string& last_error) {
    const auto end = SteadyClock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        try {
            if (page.eval(expression) == true)
                return true;
            last_error.clear();
        } catch (const std::exception& error) {
            last_error = error.what();
        }
        if (SteadyClock::now() >= end)
            return false;
        std::this_thread::sleep_for(200ms);
    }
}

std::string visible_expression(const std::string& id) {
    return "(() => { const e = document.getElementById(" + js_string(id) +
           "); return !!e && e.closest('[hidden]') === null; })()";
}

const std::string kReadyExpression =
    "(async () => { if (document.readyState !== 'complete') return false;"
    " const bridge = await import('qrc:/ui/bridge.js');"
    " try { await bridge.invoke('app_version', {}); return true; }"
    " catch (error) { return false; } })()";

double seconds_argument(const std::vector<std::string>& args, std::size_t at) {
    if (args.size() <= at)
        return 20;
    try {
        std::size_t used = 0;
        const double seconds = std::stod(args[at], &used);
        if (used == args[at].size() && seconds >= 0)
            return seconds;
    } catch (const std::exception&) {
    }
    throw UsageError("not a number of seconds: " + args[at]);
}

int run(std::vector<std::string> args) {
    if (args.size() == 1 && args[0] == "free-port") {
        std::cout << shell_test::free_loopback_port() << "\n";
        return 0;
    }
    if (args.size() < 3 || args[0] != "--port")
        throw UsageError("missing --port PORT and a command");
    int port = 0;
    try {
        port = std::stoi(args[1]);
    } catch (const std::exception&) {
        throw UsageError("not a port: " + args[1]);
    }
    if (port <= 0 || port > 65535)
        throw UsageError("not a port: " + args[1]);
    args.erase(args.begin(), args.begin() + 2);
    const std::string command = args[0];

    Popover page(port);
    std::string error;
    const auto timed_out = [&](const std::string& what) {
        std::cerr << "quorvel-popover-tool: gave up waiting for " << what
                  << (error.empty() ? "" : " (" + error + ")") << "\n";
        return 1;
    };
    if (command == "wait-ready" && args.size() <= 2) {
        return wait_until(page, kReadyExpression, seconds_argument(args, 1), error)
                   ? 0
                   : timed_out("the popover page and its bridge");
    }
    if (command == "click" && args.size() == 2) {
        const json clicked =
            page.eval("(() => { const e = document.getElementById(" + js_string(args[1]) +
                      "); if (!e || e.disabled) return false;"
                      " e.click(); return true; })()");
        if (clicked != true) {
            std::cerr << "quorvel-popover-tool: cannot click #" << args[1]
                      << " (missing or disabled)\n";
            return 1;
        }
        return 0;
    }
    if (command == "wait-visible" && (args.size() == 2 || args.size() == 3)) {
        return wait_until(page, visible_expression(args[1]), seconds_argument(args, 2), error)
                   ? 0
                   : timed_out("#" + args[1] + " to be visible");
    }
    if (command == "wait-until" && (args.size() == 2 || args.size() == 3)) {
        return wait_until(page, args[1], seconds_argument(args, 2), error)
                   ? 0
                   : timed_out("the page to satisfy " + args[1]);
    }
    throw UsageError("unknown command or wrong arguments: " + command);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        std::cerr << "quorvel-popover-tool: " << error.what() << "\n"
                  << "usage: quorvel-popover-tool free-port\n"
                     "       quorvel-popover-tool --port PORT wait-ready [SECONDS]\n"
                     "       quorvel-popover-tool --port PORT click ID\n"
                     "       quorvel-popover-tool --port PORT wait-visible ID [SECONDS]\n"
                     "       quorvel-popover-tool --port PORT wait-until EXPRESSION [SECONDS]\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "quorvel-popover-tool: " << error.what() << "\n";
        return 1;
    }
}
