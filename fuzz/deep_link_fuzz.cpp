// URLs handed to the application by the desktop or a later process: the scheme check is
// total, the logged form never carries the query, and a sign-in callback is accepted only
// with the state this process is waiting for.

#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "shell/app_url.hpp"
#include "sync/auth_link.hpp"
#include "tracker_core/text.hpp"

namespace shell = app_lib::shell;
namespace auth_link = app_lib::auth_link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view url = quorvel_fuzz::as_text(data, size);
    if (shell::is_app_url(url)) {
        FUZZ_CHECK(url.size() <= shell::kMaxDeepLinkBytes);
        FUZZ_CHECK(tracker_core::is_valid_utf8(url));
        FUZZ_CHECK(shell::app_urls({std::string(url)}).size() == 1);
    }
    const std::string_view logged = shell::without_query(url);
    FUZZ_CHECK(logged.find('?') == std::string_view::npos);
    FUZZ_CHECK(url.starts_with(logged));

    const std::optional<std::string> expected = std::string("fuzz-state-1");
    const auto callback = auth_link::parse_callback(url, expected);
    if (callback) {
        FUZZ_CHECK(callback->state == *expected);
        FUZZ_CHECK(!callback->token_hash.empty());
    } else {
        (void)auth_link::to_text(callback.error());
    }
    FUZZ_CHECK(!auth_link::parse_callback(url, std::nullopt).ok());
    return 0;
}
