#include <gtest/gtest.h>

#include <string>

#include "shell/url_policy.hpp"

namespace app_lib::shell {
namespace {

TEST(OpenUrl, AcceptsOnlyHttpAndHttpsUrls) {
    const char* accepted[] = {"https://portal.example.com/portal/authorize?state=abc",
                              "http://127.0.0.1:54321/portal/contracts", "HTTPS://Example.com"};
    for (const char* url : accepted)
        EXPECT_TRUE(openable_url(url).ok()) << url;

    const char* refused[] = {"file:///etc/passwd",
                             "javascript:alert(1)",
                             "com.quorvel.app://auth/callback?state=x",
                             "qrc:/ui/index.html",
                             "mailto:someone@example.com",
                             "ftp://example.com/file",
                             "https://",
                             "http:relative",
                             "/portal/contracts",
                             "",
                             "https://exa mple.com/"};
    for (const char* url : refused) {
        const auto result = openable_url(url);
        ASSERT_FALSE(result.ok()) << url;
        EXPECT_EQ(result.error(), kOnlyWebUrlsText) << url;
    }
}

TEST(Navigation, LoadsOwnPagesSendsFollowedWebLinksOutAndRefusesTheRest) {
    struct Case {
        const char* url;
        bool followed_link;
        Navigation expected;
    };
    const Case cases[] = {
        {"qrc:/ui/index.html", false, Navigation::Allow},
        {"qrc:///ui/settings.html#general", true, Navigation::Allow},
        {"qrc:/other/page.html", false, Navigation::Refuse},
        {"https://portal.example.com/x", true, Navigation::OpenInBrowser},
        {"https://portal.example.com/x", false, Navigation::Refuse},  // typed or redirected
        {"file:///etc/passwd", true, Navigation::Refuse},
        {"data:text/html,<p>hi</p>", true, Navigation::Refuse},
        {"about:blank", false, Navigation::Refuse},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide_navigation(QUrl(QString::fromUtf8(c.url)), c.followed_link), c.expected)
            << c.url;
    }
}

}  // namespace
}  // namespace app_lib::shell
