#include "shell/url_policy.hpp"

#include <QString>

namespace app_lib::shell {
namespace {

bool is_web_url(const QUrl& url) {
    const QString scheme = url.scheme();
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

}  // namespace

tracker_core::Result<QUrl, std::string> openable_url(std::string_view text) {
    const QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                   QUrl::StrictMode);
    if (!is_web_url(url))
        return tracker_core::err(std::string(kOnlyWebUrlsText));
    return url;
}

bool is_app_page(const QUrl& url) {
    return url.isValid() && url.scheme() == u"qrc" && url.host().isEmpty() &&
           url.path().startsWith(u"/ui/") && !url.path().contains(u"/../");
}

Navigation decide_navigation(const QUrl& url, bool followed_link) {
    if (is_app_page(url))
        return Navigation::Allow;
    if (followed_link && is_web_url(url))
        return Navigation::OpenInBrowser;
    return Navigation::Refuse;
}

}  // namespace app_lib::shell
