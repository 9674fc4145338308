#pragma once

#include <QUrl>
#include <string>
#include <string_view>

#include "tracker_core/result.hpp"

namespace app_lib::shell {

inline constexpr std::string_view kOnlyWebUrlsText = "only http and https URLs can be opened";

// Accepts an absolute http or https URL with a host; anything else is refused with the text
// above, so a view can never hand another scheme to the system's URL handler.
tracker_core::Result<QUrl, std::string> openable_url(std::string_view text);

// The application's own pages: the resources under qrc:/ui/.
bool is_app_page(const QUrl& url);

enum class Navigation { Allow, OpenInBrowser, Refuse };

// What a web view does with a navigation: its own pages load, a web link the user followed
// goes to the default browser, everything else is refused.
Navigation decide_navigation(const QUrl& url, bool followed_link);

}  // namespace app_lib::shell
