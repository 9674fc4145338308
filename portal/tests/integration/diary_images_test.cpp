// The diary's browser session and pictures. Signing in on the portal sets a locked-down
// cookie with the auth service's access token and accepts the reader's invitations. Thumbnails and
// full screenshots come as short-lived signed URLs from the storage service, asked for only for
// rows the database has just returned to the reader and with the reader's own token; deleting a
// capture removes both objects.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "backend.hpp"
#include "diary_seed.hpp"
#include "portal_suite.hpp"
#include "storage_stand_in.hpp"

namespace portal_test {
namespace {

// The number fills the last twelve digits, so block_id(7) ends in 000000000007. The id is 36
// characters long and fits the buffer with its terminator.
std::string block_id(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "d1000000-0000-4000-8000-%012d", n);
    return id;
}

std::string thumb_of(int n) {
    return std::string(kDiary) + "/2027-01-04/" + block_id(n) + "-thumb.webp";
}

std::string shot_of(int n) {
    return std::string(kDiary) + "/2027-01-04/" + block_id(n) + ".webp";
}

// The stored objects of kDiary's blocks that have pictures (not withheld, missing or deleted).
std::string objects_sql() {
    std::string sql = "insert into storage.objects (bucket_id, name) values ";
    bool first = true;
    // Skipping 4, 5 and 6 leaves 15 of the 18 blocks, each with a full picture and a thumbnail, 30
    // rows in all. The thumbnail test skips the same three numbers.
    for (int n = 1; n <= 18; ++n) {
        if (n == 4 || n == 5 || n == 6)
            continue;
        sql += std::string(first ? "" : ", ") + "('tracker-screenshots', '" + shot_of(n) +
               "'), ('tracker-screenshots', '" + thumb_of(n) + "')";
        first = false;
    }
    return sql + ";";
}

// Builds a Postgres array literal, doubling single quotes so that a name like a'b becomes 'a''b'
// and cannot end its string early. The cast is needed for an empty list, whose element type
// Postgres could not work out.
std::string sql_list(const std::vector<std::string>& names) {
    std::string out = "array[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string quoted;
        for (const char c : names[i])
            quoted += c == '\'' ? std::string("''") : std::string(1, c);
        out += (i ? ", '" : "'") + quoted + "'";
    }
    return out + "]::text[]";
}

// Splits query output into one name per row and drops empty lines, so a query that returned
// nothing gives an empty list and not one empty name.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        // Without a further newline find returns npos, which min turns into the text's length, so
        // a last line without a newline is still taken.
        const auto end = std::min(text.find('\n', at), text.size());
        if (end > at)
            out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

class PortalDiaryImages : public PortalSuite<PortalDiaryImages> {
  public:
    static void start_suite() {
        backend_ = std::make_unique<Backend>();
        backend_->sql(seed_sql());
        backend_->sql(objects_sql());
        // The storage service reads storage.objects under the caller's rights.
        storage_ = new StorageStandIn(
            kSecretKey,
            [](const std::string& sub, const std::vector<std::string>& paths, bool write) {
                // Each storage request runs as the user named in its token, so the database
                // decides which paths count. A path outside that user's rights is simply absent
                // from the names returned, for reading and deleting alike.
                const std::string as =
                    "set role authenticated; set request.jwt.claims to "
                    "'{\"sub\":\"" +
                    sub + "\"}'; ";
                const std::string where =
                    "bucket_id = 'tracker-screenshots' and name = any(" + sql_list(paths) + ")";
                return lines(backend_->sql(
                    as + (write ? "delete from storage.objects where " + where + " returning name"
                                : "select name from storage.objects where " + where)));
            });
        // The issuer must equal the portal's SUPABASE_URL plus "/auth/v1", set from the same
        // address below, or the portal would refuse the minted tokens as issued elsewhere.
        minter_ = new TokenMinter(storage_->url() + "/auth/v1");
        storage_->set_jwks(minter_->jwks());
        auto env = backend_->env(false);
        env["SUPABASE_URL"] = storage_->url();
        portal_ = std::make_unique<PortalProcess>(env);
        const std::string as = "set role authenticated; set request.jwt.claims to '{\"sub\":\"";
        backend_->sql(as + kUserA + "\"}'; select portal.invite_viewer('" + kDiary +
                      "', 'c@quorvel.test');");
        backend_->sql(as + kUserC + "\"}'; select portal.accept_invitations();");
        // The lambda mints a token when it is called, so sign-ins do not share one made at
        // start-up.
        storage_->add_account("b@quorvel.test",
                              {kUserB, "client pass", [] { return token(kUserB); }});
        storage_->add_account("a@quorvel.test",
                              {kUserA, "correct horse", [] { return token(kUserA); }});
        storage_->add_account("c@quorvel.test",
                              {kUserC, "client pass", [] { return token(kUserC); }});
    }
    // The portal stops first, the backend last.
    static void stop_suite() {
        portal_.reset();
        delete minter_;
        delete storage_;
        PortalSuite::stop_suite();
    }

  protected:
    void SetUp() override {
        PortalSuite::SetUp();
        // A fatal failure in the base SetUp only leaves that function, so it is checked here
        // before storage_ is used.
        if (HasFatalFailure())
            return;
        storage_->forget_calls();
    }

    // Each call puts a new UUID into the claims, so two calls for one user give different tokens.
    // A test that needs one continuous session has to keep the token it got.
    static std::string token(const std::string& user) {
        return minter_->es256(minter_->claims(user, new_uuid()));
    }
    static httplib::Result get(const std::string& path, const std::string& user) {
        return portal_->client().Get(path.c_str(),
                                     {{"Cookie", "quorvel_diary_session=" + token(user)}});
    }

    static StorageStandIn* storage_;
    static TokenMinter* minter_;
};
StorageStandIn* PortalDiaryImages::storage_ = nullptr;
TokenMinter* PortalDiaryImages::minter_ = nullptr;

// Client B, just invited, signs in for the first time: the invitation is accepted and the
// diary opens.
TEST_F(PortalDiaryImages, SigningInSetsTheSessionCookieAndAcceptsInvitations) {
    backend_->sql("set role authenticated; set request.jwt.claims to '{\"sub\":\"" +
                  std::string(kUserA) + "\"}'; select portal.invite_viewer('" + kDiary +
                  "', 'b@quorvel.test');");
    const std::string accepted_b =
        "select count(*) from contract_viewers where accepted_at is not null and viewer_id = '" +
        std::string(kUserB) + "'";
    // Fields are joined as they are, so callers pass them already form-encoded: %40 for the at
    // sign and + for the space in the password.
    const auto form = [](const std::string& email, const std::string& password) {
        return "email=" + email + "&password=" + password;
    };
    const auto post = [](const std::string& body, const httplib::Headers& headers = {}) {
        return portal_->client().Post("/portal/signin", headers, body,
                                      "application/x-www-form-urlencoded");
    };
    struct Refused {
        std::string body;
        httplib::Headers headers;
        int status;
    };
    // Wrong password and unknown account must both give 401. The right password with a foreign
    // Origin and a form without an email give 400, so the third case shows that correct
    // credentials do not outweigh the Origin check.
    const std::vector<Refused> refused = {
        {form("b%40quorvel.test", "wrong"), {}, 401},
        {form("nobody%40quorvel.test", "client+pass"), {}, 401},
        {form("b%40quorvel.test", "client+pass"), {{"Origin", "https://elsewhere.example"}}, 400},
        {"password=client+pass", {}, 400},
    };
    for (const auto& r : refused) {
        const auto res = post(r.body, r.headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, r.status) << r.body;
        EXPECT_FALSE(res->has_header("Set-Cookie")) << r.body;
        EXPECT_NE(res->body.find("<h1>Not signed in</h1>"), std::string::npos) << r.body;
    }
    // None of the refused attempts may have accepted B's invitation as a side effect.
    EXPECT_EQ(backend_->sql(accepted_b), "0");

    const auto res = post(form("b%40quorvel.test", "client+pass"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/portal/contracts");
    const std::string set_cookie = res->get_header_value("Set-Cookie");
    EXPECT_EQ(set_cookie.rfind("quorvel_diary_session=", 0), 0u) << set_cookie;
    // Max-Age is matched by its first digit only, so 3600 and a slightly lower 3599 both fit.
    for (const char* attribute :
         {"; Path=/portal", "; Secure", "; HttpOnly", "; SameSite=Lax", "; Max-Age=3"})
        EXPECT_NE(set_cookie.find(attribute), std::string::npos)
            << attribute << " in " << set_cookie;
    EXPECT_EQ(backend_->sql(accepted_b), "1");
    const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
    const auto page = portal_->client().Get(("/portal/contracts/" + std::string(kDiary)).c_str(),
                                            {{"Cookie", cookie}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    const auto out = portal_->client().Post("/portal/signout", {{"Cookie", cookie}}, "",
                                            "application/x-www-form-urlencoded");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 303);
    EXPECT_NE(
        out->get_header_value("Set-Cookie").find("quorvel_diary_session=; Path=/portal; Max-Age=0"),
        std::string::npos);
}

// Behind a reverse proxy on this host every browser arrives from loopback: failed sign-ins
// are counted per forwarded address, so one guesser does not lock everyone out.
TEST_F(PortalDiaryImages, FailedSignInsAreLimitedPerForwardedAddress) {
    // The last entry of the forwarded list varies while the first stays the same. A missing
    // response becomes 0, which equals none of the expected statuses.
    const auto attempt = [](const std::string& address, const std::string& email) {
        auto res = portal_->client().Post(
            "/portal/signin", {{"X-Forwarded-For", "198.51.100.1, " + address}},
            "email=" + email + "&password=guess", "application/x-www-form-urlencoded");
        return res ? res->status : 0;
    };
    // Twenty failures use up the allowance and the twenty-first attempt gets 429. Each guess names
    // another email, so the count must follow the address and not the account. The second address
    // still gets 401 for the same email, which would fail if the shared first entry were counted.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(attempt("203.0.113.5", "guess" + std::to_string(i) + "%40quorvel.test"), 401);
    EXPECT_EQ(attempt("203.0.113.5", "other%40quorvel.test"), 429);
    EXPECT_EQ(attempt("203.0.113.6", "other%40quorvel.test"), 401);
}

TEST_F(PortalDiaryImages, ThumbnailsOfTheRowsReadAreSignedInOneCallWithTheReadersToken) {
    // The thumbnails of the shown captures: all but the deleted, withheld and missing ones.
    std::vector<std::string> expected;
    // Numbers 1 to 3 and 7 to 18, 15 paths in ascending order. The comparison below is by
    // position, so the portal must ask in this order too.
    for (int n = 1; n <= 18; ++n) {
        if (n < 4 || n > 6)
            expected.push_back(thumb_of(n));
    }
    for (const char* user : {kUserA, kUserC}) {
        // Cleared for each reader, since exactly one signing call is expected per page.
        storage_->forget_calls();
        const auto res = get("/portal/contracts/" + std::string(kDiary), user);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        const auto calls = storage_->sign_calls();
        ASSERT_EQ(calls.size(), 1u) << user;
        EXPECT_EQ(calls[0].sub, user);
        EXPECT_EQ(calls[0].paths, expected) << user;
        // The pattern itself contains a bracket followed by a quote, which would end a plain raw
        // string, hence the re delimiter.
        const std::regex img(R"re(<img loading="lazy"[^>]* src="([^"]+)">)re");
        std::vector<std::string> srcs;
        for (std::sregex_iterator it(res->body.begin(), res->body.end(), img), end; it != end; ++it)
            srcs.push_back((*it)[1]);
        ASSERT_EQ(srcs.size(), expected.size()) << user;
        EXPECT_EQ(srcs[0], storage_->url() + "/storage/v1/object/sign/tracker-screenshots/" +
                               expected[0] + "?token=signed-for-test");
        // The page lets the storage service's origin serve its pictures, nothing else.
        EXPECT_NE(res->get_header_value("Content-Security-Policy")
                      .find("img-src 'self' " + storage_->url()),
                  std::string::npos);
    }
}

TEST_F(PortalDiaryImages, AFullScreenshotIsSignedOnlyForARowTheReaderMayRead) {
    const std::string base = "/portal/contracts/" + std::string(kDiary) + "/shots/";
    const auto shown = get(base + block_id(1), kUserC);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->status, 303);
    EXPECT_EQ(shown->get_header_value("Location"),
              storage_->url() + "/storage/v1/object/sign/tracker-screenshots/" + shot_of(1) +
                  "?token=signed-for-test");
    // The redirect points at a short-lived address, so a stored copy could be followed after that
    // address has run out.
    EXPECT_EQ(shown->get_header_value("Cache-Control"), "no-store");
    ASSERT_EQ(storage_->sign_calls().size(), 1u);
    EXPECT_EQ(storage_->sign_calls()[0].sub, kUserC);

    // Deleted and withheld captures, another contractor's block and a made-up id: a clear
    // page, and the storage service is never asked.
    storage_->forget_calls();
    // The four cases must share one status and heading, so the reader cannot tell from these
    // whether a hidden row exists.
    for (const auto& path : {base + block_id(4), base + block_id(5),
                             "/portal/contracts/" + std::string(kContractB) +
                                 "/shots/b9000000-0000-4000-8000-000000000001",
                             base + "not-a-uuid"}) {
        const auto res = get(path, kUserC);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404) << path;
        EXPECT_NE(res->body.find("<h1>No such screenshot</h1>"), std::string::npos) << path;
    }
    EXPECT_TRUE(storage_->sign_calls().empty());
}

TEST_F(PortalDiaryImages, DeletingACaptureRemovesBothObjects) {
    std::smatch m;
    // The page's token belongs to the page's session: sign in once and keep the cookie.
    const std::string session = token(kUserA);
    const httplib::Headers cookie = {{"Cookie", "quorvel_diary_session=" + session}};
    const auto own =
        portal_->client().Get(("/portal/contracts/" + std::string(kDiary)).c_str(), cookie);
    ASSERT_TRUE(own);
    // The backslash before the last quote keeps the raw string from ending at the bracket; to the
    // regex it is just a quote. The match points into own->body, so own must live until m[1] has
    // been read.
    ASSERT_TRUE(std::regex_search(own->body, m, std::regex(R"(name="csrf" value="([0-9a-f]+)\")")));
    storage_->forget_calls();
    const auto res = portal_->client().Post(
        ("/portal/contracts/" + std::string(kDiary) + "/delete").c_str(), cookie,
        "block=" + block_id(7) + "&csrf=" + m[1].str(), "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    auto deleted = storage_->deleted();
    std::sort(deleted.begin(), deleted.end());
    // The thumbnail sorts first because the names part at "-thumb" and ".webp", and a hyphen comes
    // before a dot.
    EXPECT_EQ(deleted, (std::vector<std::string>{thumb_of(7), shot_of(7)}));  // sorted
    // The block's id is part of both object names, so one pattern covers the picture and its
    // thumbnail.
    EXPECT_EQ(backend_->sql("select count(*) from storage.objects where name like '%" +
                            block_id(7) + "%'"),
              "0");
    // The block's row itself stays and is only marked as deleted; Postgres prints true as t.
    EXPECT_EQ(backend_->sql("select deleted_at is not null from time_blocks where id = '" +
                            block_id(7) + "'"),
              "t");
}

}  // namespace
}  // namespace portal_test
