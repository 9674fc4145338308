#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_url.hpp"

namespace app_lib::shell {

class Executor;
struct ShellContext;

// Receives one opened URL of the scheme; runs as a task of its own on the executor.
using DeepLinkHandler = std::function<void(std::string url)>;

// The deep links received so far, in the order they were handled; thread-safe.
class ReceivedDeepLinks {
  public:
    void add(std::string url);
    std::vector<std::string> urls() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
};

// The process's store of received deep links.
ReceivedDeepLinks& received_deep_links();

// A handler that logs "deep link received: " with the URL up to its query and keeps the
// URL in `store`: what deep links do until the sign-in handles its callbacks.
DeepLinkHandler recording_handler(ReceivedDeepLinks& store = received_deep_links());

// Hands every URL of the scheme to the handler as its own task on the executor; anything
// else is logged and dropped.
class DeepLinkDispatcher {
  public:
    DeepLinkDispatcher(Executor& executor, DeepLinkHandler handler);

    // True when `url` was accepted and its task queued.
    bool deliver(std::string url);

  private:
    Executor& executor_;
    std::shared_ptr<const DeepLinkHandler> handler_;
};

// Registers the URL scheme with the desktop (in the background), serves the single-instance
// socket and delivers to `handler` the URLs this process was started with and every URL a
// later process hands over. Failures are logged; the application runs on without them.
void start_deep_links(ShellContext& context, DeepLinkHandler handler);

}  // namespace app_lib::shell
