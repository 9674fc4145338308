// The work diary's pages of the real quorvel-portal on PostgreSQL 15 with the migrations and a
// realistic week: the contractor's pages and an invited client's read-only view, the totals
// against the views the application reads, the CSV, deleting a capture, and a clear page for
// being signed out, not invited or asking for no such week.

#include <gtest/gtest.h>

#include <regex>

#include "backend.hpp"
#include "diary_seed.hpp"
#include "portal_suite.hpp"

namespace portal_test {
namespace {

struct Answer {
    int status = 0;
    std::string body;
    std::string cache_control;
    std::string location;
};

class PortalDiaryPages : public PortalSuite<PortalDiaryPages> {
  public:
    static void start_suite() {
        backend_ = std::make_unique<Backend>();
        backend_->sql(seed_sql());
        portal_ = std::make_unique<PortalProcess>(backend_->env(false));
        token_a_ = backend_->sign_in(kUserA);
        token_c_ = backend_->sign_in(kUserC);
    }

  protected:
    static Answer get(const std::string& path, const std::string& token) {
        httplib::Headers headers;
        if (!token.empty())
            headers.emplace("Cookie", "other=1; quorvel_diary_session=" + token);
        auto res = portal_->client().Get(path.c_str(), headers);
        if (!res)
            return {};
        return {res->status, res->body, res->get_header_value("Cache-Control"),
                res->get_header_value("Location")};
    }
    static Answer post(const std::string& path, const std::string& token, const std::string& form) {
        httplib::Headers headers = {{"Cookie", "quorvel_diary_session=" + token}};
        auto res = portal_->client().Post(path.c_str(), headers, form,
                                          "application/x-www-form-urlencoded");
        if (!res)
            return {};
        return {res->status, res->body, res->get_header_value("Cache-Control"),
                res->get_header_value("Location")};
    }
    static std::string csrf_of(const std::string& html) {
        std::smatch m;
        return std::regex_search(html, m, std::regex(R"(name="csrf" value="([0-9a-f]+)\")"))
                   ? m[1].str()
                   : "";
    }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (auto i = text.find(what); i != std::string::npos; i = text.find(what, i + 1))
            ++n;
        return n;
    }
    // Accepts C's invitations as the sign-in page does.
    static void accept_as_c() {
        backend_->sql("set role authenticated; set request.jwt.claims to '{\"sub\":\"" +
                      std::string(kUserC) + "\"}'; select portal.accept_invitations();");
    }

    static std::string token_a_;
    static std::string token_c_;
};
std::string PortalDiaryPages::token_a_;
std::string PortalDiaryPages::token_c_;

TEST_F(PortalDiaryPages, EveryErrorHasAClearPage) {
    const std::string week = "/portal/contracts/" + std::string(kDiary);
    struct Case {
        std::string path;
        std::string token;
        int status;
        std::string title;
    };
    const std::vector<Case> cases = {
        {"/portal/contracts", "", 401, "<h1>Signed out</h1>"},
        {week, "", 401, "<h1>Signed out</h1>"},
        {week, "not.a.token", 401, "<h1>Signed out</h1>"},
        {week + "/csv", "", 401, "<h1>Signed out</h1>"},
        {week + "?week=2027-W54", token_a_, 404, "<h1>No such week</h1>"},
        {week + "?week=2027-1", token_a_, 404, "<h1>No such week</h1>"},
        {week + "/csv?week=soon", token_a_, 404, "<h1>No such week</h1>"},
        {"/portal/contracts/" + std::string(kContractB), token_a_, 404, "<h1>Not invited</h1>"},
        {"/portal/contracts/1%27%20or%20%271%27=%271", token_a_, 404, "<h1>Not invited</h1>"},
        {"/portal/contracts/" + std::string(kPrivate), token_c_, 404, "<h1>Not invited</h1>"},
    };
    for (const auto& c : cases) {
        const auto answer = get(c.path, c.token);
        EXPECT_EQ(answer.status, c.status) << c.path;
        EXPECT_NE(answer.body.find(c.title), std::string::npos) << c.path << answer.body;
        EXPECT_EQ(answer.cache_control, "no-store") << c.path;
    }
}

TEST_F(PortalDiaryPages, TheContractorsListShowsOwnContractsWithThisWeeksFigures) {
    const auto page = get("/portal/contracts", token_a_);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.cache_control, "no-store");
    EXPECT_NE(page.body.find("Shop &lt;rebuild&gt;"), std::string::npos);
    EXPECT_NE(page.body.find("Private work"), std::string::npos);
    EXPECT_EQ(page.body.find(kContractB), std::string::npos) << "B's contract is not listed";
    // Recorded: 18 Monday blocks less the deleted one (16 x 600 + 300) and 3 on Tuesday.
    const std::string secs = backend_->sql(
        "select tracked_secs from contract_weekly_totals where contract_id = '" +
        std::string(kDiary) + "' and week = date_trunc('week', now() at time zone 'UTC')::date");
    EXPECT_EQ(secs, "11700");
    EXPECT_NE(page.body.find("<td>3:15</td><td>195.00</td><td>2:00</td>"), std::string::npos)
        << page.body;
}

TEST_F(PortalDiaryPages, TheWeekAgreesWithTheTotalsViewsAndMarksEveryState) {
    const auto page = get("/portal/contracts/" + std::string(kDiary), token_a_);
    ASSERT_EQ(page.status, 200) << page.body;
    const std::string& html = page.body;
    // Monday 09-11 and Tuesday 14: four hour rows of six cells; Tuesday's has three empty.
    EXPECT_EQ(count(html, "<li class=\"hour\">"), 4);
    EXPECT_EQ(count(html, "<li class=\"c "), 24);
    EXPECT_EQ(count(html, "class=\"c empty\""), 3);
    EXPECT_EQ(count(html, "class=\"c deleted\""), 1);
    EXPECT_EQ(count(html, "class=\"c withheld\""), 1);
    EXPECT_EQ(count(html, "class=\"c missing\""), 1);
    // Two hours of limit: twelve counted blocks fill it by 11:10 (the deleted one counts for
    // nothing), so Monday 11:10-11:50 (five, two manual) and Tuesday's three lie past it.
    EXPECT_EQ(count(html, " over\">"), 8);
    EXPECT_EQ(count(html, "manual over\">"), 2);
    // The totals come from the views, the limit's share split off.
    EXPECT_NE(html.find("<dt>Recorded</dt><dd>3:15</dd>"), std::string::npos);
    EXPECT_NE(html.find("<dt>Over the limit, not counted</dt><dd>1:15</dd>"), std::string::npos);
    EXPECT_NE(html.find("<dt>Counted</dt><dd>2:00</dd>"), std::string::npos);
    const std::string monday = backend_->sql(
        "select tracked_secs || ' ' || amount from contract_daily_totals where contract_id = '" +
        std::string(kDiary) + "' and day = date_trunc('week', now() at time zone 'UTC')::date");
    EXPECT_EQ(monday, "9900 165");
    EXPECT_NE(html.find("2:45 recorded · 165.00"), std::string::npos);
    EXPECT_NE(html.find("0:30 recorded · 30.00"), std::string::npos);
    // The contractor may delete shown captures of this week and share the diary.
    EXPECT_EQ(count(html, "class=\"c shown d"), 15);
    EXPECT_NE(html.find("action=\"/portal/contracts/" + std::string(kDiary) + "/viewers\""),
              std::string::npos);
    EXPECT_EQ(html.find("Checkout <flow>"), std::string::npos) << "memos are text";
}

TEST_F(PortalDiaryPages, AnInvitedClientReadsThatDiaryOnlyAndLosesItWhenRevoked) {
    const auto before = get("/portal/contracts/" + std::string(kDiary), token_c_);
    EXPECT_EQ(before.status, 404) << "not invited yet";

    const auto own = get("/portal/contracts/" + std::string(kDiary), token_a_);
    const auto invited = post("/portal/contracts/" + std::string(kDiary) + "/viewers", token_a_,
                              "email=C%40Quorvel.test&csrf=" + csrf_of(own.body));
    ASSERT_EQ(invited.status, 303) << invited.body;
    accept_as_c();

    const auto list = get("/portal/contracts", token_c_);
    ASSERT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("shared with you"), std::string::npos);
    EXPECT_EQ(list.body.find("Private work"), std::string::npos);

    const auto page = get("/portal/contracts/" + std::string(kDiary), token_c_);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("read-only"), std::string::npos);
    EXPECT_EQ(page.body.find("class=\"c shown d"), std::string::npos);
    EXPECT_EQ(page.body.find("/viewers"), std::string::npos);
    EXPECT_EQ(count(page.body, "<li class=\"c "), 24);
    EXPECT_NE(page.body.find("<dt>Recorded</dt><dd>3:15</dd>"), std::string::npos);

    // The client's CSV: one line per block, the two days and the week, the view's figures.
    const auto csv = get("/portal/contracts/" + std::string(kDiary) + "/csv", token_c_);
    ASSERT_EQ(csv.status, 200);
    EXPECT_EQ(count(csv.body, "\r\nblock,"), 21);
    EXPECT_EQ(count(csv.body, "\r\nday,"), 2);
    EXPECT_NE(csv.body.find(",,11700,7200,4500,120.00,,,,\r\n"), std::string::npos) << csv.body;

    // The client cannot delete, even with a form of their own session.
    const auto refused = post("/portal/contracts/" + std::string(kDiary) + "/delete", token_c_,
                              "block=" + std::string(kBlockShown) + "&csrf=" + csrf_of(page.body));
    EXPECT_EQ(refused.status, 403);  // their page has no form token at all
    unsigned char hash[32];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(token_c_.data()),
                       token_c_.size(), nullptr, 0);
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    const auto forged = post("/portal/contracts/" + std::string(kDiary) + "/delete", token_c_,
                             "block=" + std::string(kBlockShown) + "&csrf=" + hex);
    EXPECT_EQ(forged.status, 404) << "the database refuses a client's update";
    EXPECT_EQ(backend_->sql("select deleted_at is null from time_blocks where id = '" +
                            std::string(kBlockShown) + "'"),
              "t");

    EXPECT_EQ(page.body.find("Stop sharing"), std::string::npos) << "the client sees no list";

    // The contractor sees the client among the invitations and stops sharing from the page.
    const auto shared = get("/portal/contracts/" + std::string(kDiary), token_a_);
    EXPECT_NE(shared.body.find("c@quorvel.test · can read this diary"), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        shared.body, m,
        std::regex(R"re(action="(/portal/contracts/[^"]+/viewers/[0-9a-f-]+/revoke)")re")));
    const std::string revoke = m[1].str();
    EXPECT_EQ(post(revoke, token_c_, "csrf=" + csrf_of(page.body)).status, 403);
    EXPECT_EQ(post(revoke, token_a_, "csrf=" + csrf_of(shared.body)).status, 303);
    EXPECT_EQ(post(revoke, token_a_, "csrf=" + csrf_of(shared.body)).status, 404) << "once";
    EXPECT_EQ(get("/portal/contracts/" + std::string(kDiary), token_c_).status, 404);
    EXPECT_EQ(get("/portal/contracts/" + std::string(kDiary) + "/csv", token_c_).status, 404);
}

TEST_F(PortalDiaryPages, TheContractorDeletesACaptureOfThisWeekOnce) {
    const auto page = get("/portal/contracts/" + std::string(kDiary), token_a_);
    const std::string form =
        "block=d1000000-0000-4000-8000-000000000002&csrf=" + csrf_of(page.body);
    const std::string path = "/portal/contracts/" + std::string(kDiary) + "/delete";
    EXPECT_EQ(post(path, token_a_, "block=d1000000-0000-4000-8000-000000000002&csrf=0").status,
              403);
    const auto deleted = post(path, token_a_, form);
    EXPECT_EQ(deleted.status, 303);
    EXPECT_EQ(deleted.location, "/portal/contracts/" + std::string(kDiary));
    EXPECT_EQ(backend_->sql("select deleted_at is not null from time_blocks where id = "
                            "'d1000000-0000-4000-8000-000000000002'"),
              "t");
    EXPECT_EQ(post(path, token_a_, form).status, 404) << "a capture is deleted once";
    // Last week's diary offers no deletion.
    const auto last = get("/portal/contracts/" + std::string(kDiary) + "?week=2026-W40", token_a_);
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.body.find("viewer-delete"), std::string::npos);
}

}  // namespace
}  // namespace portal_test
