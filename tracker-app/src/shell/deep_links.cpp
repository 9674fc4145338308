#include "shell/deep_links.hpp"

#include <QCoreApplication>
#include <QStringList>
#include <algorithm>
#include <utility>

#include "shell/desktop_entry.hpp"
#include "shell/executor.hpp"
#include "shell/run_shell.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray_icon.hpp"
#include "tracker_core/logging.hpp"

namespace app_lib::shell {
namespace {

auto deep_links_log() {
    return tracker_core::logger("app_lib::shell::deep_links");
}

}  // namespace

void ReceivedDeepLinks::add(std::string url) {
    std::lock_guard lock(mutex_);
    urls_.push_back(std::move(url));
}

std::vector<std::string> ReceivedDeepLinks::urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
}

ReceivedDeepLinks& received_deep_links() {
    static ReceivedDeepLinks RECEIVED;
    return RECEIVED;
}

DeepLinkHandler recording_handler(ReceivedDeepLinks& store) {
    return [&store](std::string url) {
        deep_links_log()->info("deep link received: {}", without_query(url));
        store.add(std::move(url));
    };
}

DeepLinkDispatcher::DeepLinkDispatcher(Executor& executor, DeepLinkHandler handler)
    : executor_(executor), handler_(std::make_shared<const DeepLinkHandler>(std::move(handler))) {}

bool DeepLinkDispatcher::deliver(std::string url) {
    if (!is_app_url(url)) {
        deep_links_log()->warn("deep link refused: not a {} URL", kUrlScheme);
        return false;
    }
    executor_.spawn(
        [handler = handler_, url = std::move(url)]() mutable { (*handler)(std::move(url)); });
    return true;
}

void start_deep_links(ShellContext& context, DeepLinkHandler handler) {
    context.executor.spawn([] {
        if (auto registered = register_url_scheme(); !registered)
            deep_links_log()->error("could not register the URL scheme: {}", registered.error());
        else
            deep_links_log()->info("URL scheme handled by the desktop entry {}",
                                   registered->string());
    });

    auto dispatcher = std::make_shared<DeepLinkDispatcher>(context.executor, std::move(handler));
    if (auto socket = claimed_socket_path(); !socket) {
        deep_links_log()->error("not listening for deep links of later launches: {}",
                                socket.error());
    } else {
        auto* server = new InstanceServer(
            [dispatcher, &shell = context.shell](std::vector<std::string> urls) {
                // A launch without a link (from the menu, say) asks for the popover.
                if (urls.empty())
                    bring_popover_forward(shell);
                for (auto& url : urls)
                    dispatcher->deliver(std::move(url));
            },
            context.shell.owner());
        if (auto listening = server->listen(*socket); !listening)
            deep_links_log()->error("not listening for deep links: {}", listening.error());
    }

    // The URLs this process was started with (the launch that opened the first link).
    const QStringList arguments = QCoreApplication::arguments();
    std::vector<std::string> given;
    for (qsizetype i = 1; i < arguments.size(); ++i)
        given.push_back(arguments[i].toStdString());
    for (auto& url : app_urls(given))
        dispatcher->deliver(std::move(url));
}

}  // namespace app_lib::shell
