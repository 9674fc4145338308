// The browser sign-in of quorvel-portal against a stand-in of the auth service: the page, the
// password and one-time-code sign-ins ending at the application's callback, and what an
// attacker would try: bad states, missing or foreign CSRF tokens, guessing passwords, markup
// in the fields.

#include <gtest/gtest.h>

#include <regex>

#include "backend.hpp"
#include "portal_suite.hpp"

namespace portal_test {
namespace {

// 32 characters, from letters, digits, '-' and '_'. The refused states are built from it by
// changing its length or its characters, and it needs no percent-encoding in a query or form.
const std::string kState = "AbCdEfGhIjKlMnOpQrStUvWxYz012-_9";

// A form field's value as application/x-www-form-urlencoded writes it.
std::string form_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // isalnum is undefined for negative values, and a negative char would also give a bad
        // index into hex. Text beyond ASCII is therefore encoded byte by byte.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // High half first: '@' is 0x40 and becomes "%40". A space becomes "%20", not '+'.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// What the tests need of one answer. Without an answer the status stays 0 and the strings stay
// empty, so a test's status check fails instead of reading a missing result.
struct Page {
    int status = 0;
    std::string body;
    std::string cookie;  // name=value of the CSRF cookie
    std::string csrf;    // the form's token
    std::string location;
    httplib::Headers headers;
};

class PortalSignInPage : public PortalSuite<PortalSignInPage> {
  protected:
    static Page read(const httplib::Result& res) {
        Page p;
        if (!res)
            return p;
        p.status = res->status;
        p.body = res->body;
        p.headers = res->headers;
        p.location = res->get_header_value("Location");
        const std::string set_cookie = res->get_header_value("Set-Cookie");
        // Keeps the part before the first semicolon, which is what a Cookie header sends back:
        // "name=value; Secure" becomes "name=value". The attributes remain readable in headers.
        p.cookie = set_cookie.substr(0, set_cookie.find(';'));
        std::smatch m;
        // Relies on the value attribute following name="csrf" after one space. A page without such
        // a field leaves csrf empty. The match points into p.body, so the search has to run on
        // that string and not on a temporary.
        if (std::regex_search(p.body, m, std::regex(R"(name="csrf" value="([^"]+)\")")))
            p.csrf = m[1];
        return p;
    }

    // The query comes with its own '?' and percent-encoding, or is empty, so that tests can send
    // malformed ones.
    static Page open(const std::string& query) {
        return read(portal_->client().Get(("/portal/authorize" + query).c_str()));
    }

    // Written by hand instead of through the client's own form support, so that a form body can be
    // sent under another content type. An empty cookie leaves the header out.
    static Page submit(const std::string& cookie, const httplib::Params& fields,
                       const std::string& content_type = "application/x-www-form-urlencoded") {
        // Values are encoded but keys are not, so field names must be plain. Params is a multimap,
        // so the fields go out sorted by name and not in the order written.
        std::string body;
        for (const auto& [k, v] : fields)
            body += (body.empty() ? "" : "&") + k + "=" + form_encode(v);
        httplib::Headers headers;
        if (!cookie.empty())
            headers.emplace("Cookie", cookie);
        return read(
            portal_->client().Post("/portal/authorize", headers, body, content_type.c_str()));
    }

    // A fresh page's cookie and token, then the form sent with them.
    static Page sign_in(const httplib::Params& fields, const std::string& state = kState) {
        const auto page = open("?state=" + state);
        // emplace on a multimap adds a second entry and does not replace one, so the caller's
        // fields must not already hold state or csrf.
        httplib::Params all = fields;
        all.emplace("state", state);
        all.emplace("csrf", page.csrf);
        return submit(page.cookie, all);
    }
};

// A header that is missing reads as an empty string, so the comparison in the test fails instead
// of dereferencing end().
std::string header(const httplib::Headers& headers, const std::string& name) {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
}

TEST_F(PortalSignInPage, ThePageCarriesAFormTokenAndALockedDownCookie) {
    const auto page = open("?state=" + kState);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("name=\"password\""), std::string::npos);
    EXPECT_NE(page.body.find("value=\"" + kState + "\""), std::string::npos);
    EXPECT_FALSE(page.csrf.empty());
    const std::string set_cookie = header(page.headers, "Set-Cookie");
    // Searched in the whole header, because page.cookie has the attributes cut off.
    for (const char* attribute : {"; Secure", "; HttpOnly", "; SameSite=Lax"})
        EXPECT_NE(set_cookie.find(attribute), std::string::npos) << set_cookie;
    EXPECT_EQ(header(page.headers, "Cache-Control"), "no-store");
    EXPECT_NE(header(page.headers, "Content-Security-Policy").find("frame-ancestors 'none'"),
              std::string::npos);
    EXPECT_EQ(header(page.headers, "Referrer-Policy"), "no-referrer");
    EXPECT_NE(open("?state=" + kState).csrf, page.csrf) << "every page has a token of its own";
}

TEST_F(PortalSignInPage, AStateNotOfTheApplicationsFormIsRefused) {
    // The first rows have no state, an empty one or one of the wrong length: 33 characters with
    // the added "A", 31 with the first removed. The rows with %22, %3C and %0D%0A decode to
    // exactly 32 characters, so the length cannot refuse them and the characters must.
    const std::vector<std::string> queries = {
        "",
        "?state=",
        "?state=abc",
        "?state=" + kState + "A",
        "?state=" + kState.substr(1),
        "?state=" + kState.substr(1) + "%22",
        "?state=" + kState.substr(1) + "%3C",
        "?state=" + kState.substr(2) + "%0D%0A",
        "?state=javascript:alert(1)////////////////",
    };
    for (const auto& q : queries) {
        const auto page = open(q);
        EXPECT_EQ(page.status, 400) << q;
        // A refused page gives out neither a cookie nor a form, so nothing from it can be
        // submitted.
        EXPECT_EQ(page.cookie, "") << q;
        EXPECT_EQ(page.body.find("<form"), std::string::npos) << q;
    }
}

TEST_F(PortalSignInPage, APasswordSignInEndsAtTheApplicationsCallback) {
    const auto done = sign_in({{"action", "password"},
                               {"email", "a@quorvel.test"},
                               {"password", "correct horse battery"}});
    EXPECT_EQ(done.status, 303) << done.body;
    const auto links = backend_->auth().links();
    ASSERT_FALSE(links.empty());
    EXPECT_EQ(links.back().first, "a@quorvel.test");
    EXPECT_EQ(done.location, "com.quorvel.app://auth/callback?state=" + kState +
                                 "&token_hash=" + links.back().second);
    // The password grant's own session is ended at once.
    const auto logouts = backend_->auth().logouts();
    ASSERT_FALSE(logouts.empty());
    // The token starts with "access-" and the user's id. Only that prefix is compared, as what
    // follows is not fixed here.
    EXPECT_EQ(logouts.back().token.rfind("access-" + std::string(kUserA), 0), 0u);
    EXPECT_EQ(portal_->log().find("correct horse"), std::string::npos);
    EXPECT_EQ(portal_->log().find("a@quorvel.test"), std::string::npos);
}

TEST_F(PortalSignInPage, AOneTimeCodeSignInEndsAtTheApplicationsCallback) {
    // This page's cookie serves the whole exchange, first with the page's own token and then with
    // the one from the code form.
    const auto page = open("?state=" + kState);
    const auto sent = submit(page.cookie, {{"state", kState},
                                           {"csrf", page.csrf},
                                           {"action", "send_code"},
                                           {"email", "b@quorvel.test"}});
    EXPECT_EQ(sent.status, 200);
    EXPECT_NE(sent.body.find("name=\"code\""), std::string::npos);
    ASSERT_FALSE(backend_->auth().otp_requests().empty());
    // Compares the entire request, so a further field or create_user set to true would fail:
    // asking for a code must not open an account.
    EXPECT_EQ(backend_->auth().otp_requests().back(),
              nlohmann::json({{"email", "b@quorvel.test"}, {"create_user", false}}));
    const std::string code = backend_->auth().code_for("b@quorvel.test");
    ASSERT_FALSE(code.empty());

    // The wrong code is tried first, with the same cookie and token as the right one after it. The
    // sign-in below thus also shows that one mistake spoils neither the form nor the code.
    const auto wrong = submit(page.cookie, {{"state", kState},
                                            {"csrf", sent.csrf},
                                            {"action", "verify_code"},
                                            {"email", "b@quorvel.test"},
                                            {"code", "000000"}});
    EXPECT_EQ(wrong.status, 401);
    const auto done = submit(page.cookie, {{"state", kState},
                                           {"csrf", sent.csrf},
                                           {"action", "verify_code"},
                                           {"email", "b@quorvel.test"},
                                           {"code", code}});
    EXPECT_EQ(done.status, 303) << done.body;
    // Just the beginning is compared here; the hash itself is checked in the password test.
    EXPECT_EQ(
        done.location.rfind("com.quorvel.app://auth/callback?state=" + kState + "&token_hash=", 0),
        0u);

    // An address without an account gets the same answer.
    const auto unknown = submit(page.cookie, {{"state", kState},
                                              {"csrf", page.csrf},
                                              {"action", "send_code"},
                                              {"email", "nobody@quorvel.test"}});
    // Compared with the answer for the known address and not with a number, since the two must not
    // be distinguishable by status.
    EXPECT_EQ(unknown.status, sent.status);
    EXPECT_NE(unknown.body.find("a code is on its way"), std::string::npos);
}

TEST_F(PortalSignInPage, FormsWithoutTheirOwnTokenAreRefused) {
    const auto mine = open("?state=" + kState);
    // Opened with the same state as mine, so that in the mixed rows the pairing of cookie and
    // token is the one thing wrong.
    const auto theirs = open("?state=" + kState);
    const std::string other_state = "ZZZZEfGhIjKlMnOpQrStUvWxYz012-_9";
    const auto for_other_state = open("?state=" + other_state);
    // Complete and correct except for the csrf field, which with() adds to a copy. The row without
    // a token sends it as it is.
    const httplib::Params good = {{"action", "password"},
                                  {"email", "a@quorvel.test"},
                                  {"password", "correct horse battery"},
                                  {"state", kState}};
    auto with = [&](const std::string& csrf) {
        auto p = good;
        p.emplace("csrf", csrf);
        return p;
    };
    struct Case {
        const char* what;
        std::string cookie;
        httplib::Params fields;
        std::string type = "application/x-www-form-urlencoded";
        int status = 403;
    };
    // For the other state, cookie and token belong together, but the form still says kState, so
    // the refusal depends on the token being tied to its state. The forged token keeps the part
    // before the first '.' and replaces the rest.
    const std::vector<Case> cases = {
        {"no cookie", "", with(mine.csrf)},
        {"no token", mine.cookie, good},
        {"another page's token", mine.cookie, with(theirs.csrf)},
        {"another page's cookie", theirs.cookie, with(mine.csrf)},
        {"a token for another state", for_other_state.cookie, with(for_other_state.csrf)},
        {"a forged token", mine.cookie, with(mine.csrf.substr(0, mine.csrf.find('.')) + ".AAAA")},
        // Not read as a form at all, so it has no state.
        {"a JSON body", mine.cookie, with(mine.csrf), "application/json", 400},
    };
    // Taken just before the cases, so links made earlier do not matter.
    const auto links_before = backend_->auth().links().size();
    for (const auto& c : cases) {
        const auto answer = submit(c.cookie, c.fields, c.type);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.location, "") << c.what;
    }
    EXPECT_EQ(backend_->auth().links().size(), links_before) << "no magic link was made";
    // The control: the same fields pass with the matching pair, so the refusals came from what
    // each row changed. It runs after the count is compared because a successful sign-in makes a
    // link.
    EXPECT_EQ(submit(mine.cookie, with(mine.csrf)).status, 303) << "the page's own token works";
}

TEST_F(PortalSignInPage, GuessingIsLimitedPerAccountAndPerAddress) {
    const httplib::Params wrong = {
        {"action", "password"}, {"email", "c@quorvel.test"}, {"password", "guess"}};
    // Five wrong guesses are still answered as wrong; the sixth attempt, below, meets the lock.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(sign_in(wrong).status, 401) << i;
    // This is the account's real password, with the address in other capitals. Both spellings must
    // count as one account, or changing the case would start a new count.
    const auto locked = sign_in(
        {{"action", "password"}, {"email", "C@Quorvel.test"}, {"password", "third of three"}});
    EXPECT_EQ(locked.status, 429) << "even the right password waits once the account is locked";
    // Stored under the lower-case address, and still 5: the attempt refused by the lock was not
    // added.
    EXPECT_EQ(backend_->sql("select failures from portal.sign_in_failures where key = "
                            "'account:c@quorvel.test'"),
              "5");
    // Other accounts from the same address go on until the address's own limit.
    int allowed = 0;
    // Each address, u0 to u19, is used once, so no account reaches its own limit and a 429 can
    // only come from the shared network address. The exact limit is left open: some attempts must
    // pass and some must not.
    for (int i = 0; i < 20; ++i) {
        const auto answer = sign_in({{"action", "password"},
                                     {"email", "u" + std::to_string(i) + "@quorvel.test"},
                                     {"password", "guess"}});
        if (answer.status == 401)
            ++allowed;
        else
            EXPECT_EQ(answer.status, 429);
    }
    EXPECT_GT(allowed, 0);
    EXPECT_LT(allowed, 20) << "the address is limited too";
}

TEST_F(PortalSignInPage, BehindALocalProxyTheForwardedAddressIsCounted) {
    const auto page = open("?state=" + kState);
    // Posted directly because submit() has no way to add X-Forwarded-For.
    httplib::Headers headers = {{"Cookie", page.cookie},
                                {"X-Forwarded-For", "203.0.113.9, 198.51.100.7"}};
    const std::string body = "state=" + kState + "&csrf=" + form_encode(page.csrf) +
                             "&action=password&email=d%40quorvel.test&password=guess";
    auto res = portal_->client().Post("/portal/authorize", headers, body,
                                      "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    // One failed guess gives a count of 1 under the last address in the list.
    EXPECT_EQ(backend_->sql("select failures from portal.sign_in_failures where key = "
                            "'address:198.51.100.7'"),
              "1")
        << "the address the proxy appended, not one the client wrote before it";
}

TEST_F(PortalSignInPage, MarkupInTheFieldsIsNeverEchoed) {
    // None of the three is a well-formed address, so 400 is expected before any password matters.
    // The last has no markup and is refused for its space.
    for (const std::string email : {"a\"><script>x</script>@quorvel.test", "<b>@x.test", "a b@x"}) {
        const auto answer = sign_in({{"action", "password"}, {"email", email}, {"password", "x"}});
        EXPECT_EQ(answer.status, 400) << email;
        // The searched text includes characters from the field after the tag, so a tag belonging
        // to the page itself would not match.
        EXPECT_EQ(answer.body.find("<script>x"), std::string::npos);
        EXPECT_EQ(answer.body.find("<b>@"), std::string::npos);
    }
}

}  // namespace
}  // namespace portal_test
