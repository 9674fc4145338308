#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::shell {

class Executor;
struct ShellContext;

// The application's URL scheme (its bundle identifier); the browser sign-in ends with a
// "com.quorvel.app://auth/callback?..." URL.
inline constexpr std::string_view kUrlScheme = "com.quorvel.app";
inline constexpr std::size_t kMaxDeepLinkBytes = 8192;

// Receives one opened URL of the scheme; runs as a task of its own on the executor.
using DeepLinkHandler = std::function<void(std::string url)>;

// Whether `text` is a URL of the scheme: "com.quorvel.app://" (the scheme in any case)
// followed by the rest, valid UTF-8 without control characters, at most kMaxDeepLinkBytes.
bool is_app_url(std::string_view text);

// The arguments that are URLs of the scheme, in order; the others are ignored.
std::vector<std::string> app_urls(const std::vector<std::string>& arguments);

// `url` without its query and fragment, for log lines: the query of a sign-in callback
// holds a one-time token hash.
std::string_view without_query(std::string_view url);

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
