// The Supabase client against a real devserver on loopback, plus a recording server for
// the shape of the requests themselves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "devserver_process.hpp"
#include "tracker_core/model.hpp"
#include "tracker_core/supabase.hpp"

namespace tracker_core {
namespace {

using namespace std::chrono_literals;
using quorvel_devserver_test::DevserverProcess;
using quorvel_devserver_test::kDemoPlainContract;

// Used by each client here except the one built to give up early. It is far above what a loopback
// answer needs, so a time-out points to a stuck request and not to a slow machine.
constexpr auto kTestTimeout = std::chrono::milliseconds(5000);
constexpr const char* kBucket = "tracker-screenshots";
// A cut connection and a refused one must both give this exact sentence, dash included. A time-out
// has its own wording, so the kind alone does not tell them apart.
constexpr const char* kConnectionText =
    "could not reach the server \u2014 check your internet connection";

// Casts the system clock's own tick, which differs between standard libraries, to the unit of
// Instant, so the result compares directly with expires_at.
Instant now_utc() {
    return std::chrono::time_point_cast<Nanos>(std::chrono::system_clock::now());
}

// Builds a block that has no images, hence screenshot_missing. Each call draws a new id, so two
// samples are two rows unless the caller reuses the block. The quotes in the window title make
// each write pass through JSON escaping.
Block sample_block(std::string memo) {
    Block b;
    b.id = Uuid::new_v4();
    b.contract_id = *Uuid::parse(kDemoPlainContract);
    b.block_start = Instant{std::chrono::sys_days{std::chrono::year{2026} / 1 / 5}} + 10h;
    b.tracked_secs = 600;
    b.memo = std::move(memo);
    b.active_window_title = "Editor \"main\"";
    b.screenshot_missing = true;
    return b;
}

// GoogleTest builds a new fixture for each test, so every test has its own devserver and no fault,
// expired token or stored row carries over. server_ must stay declared before client_: members are
// initialized in declaration order, and client_ reads its URL and key from the running server.
class SupabaseClientTest : public ::testing::Test {
  protected:
    // Asks for a new magic link on every call and exchanges its hash for a pair, so calling it
    // twice gives two independent sign-ins. The check is an EXPECT because the ASSERT macros
    // return without a value and do not compile in a function that returns one.
    TokenPair sign_in() {
        auto pair = client_.verify_token_hash(server_.magic_link());
        EXPECT_TRUE(pair.ok()) << pair.error().message();
        return *pair;
    }

    DevserverProcess server_;
    SupabaseClient client_{server_.base_url(), server_.config().publishable_key, kTestTimeout};
};

TEST_F(SupabaseClientTest, VerifyAndRefreshRotateThePair) {
    // The clock is read on both sides of the sign-in, because the moment at which the expiry is
    // computed is unknown. If the two readings are 12:00:00.0 and 12:00:00.2, a lifetime of 3600
    // seconds must end between 13:00:00.0 and 13:00:00.2.
    const Instant before = now_utc();
    const TokenPair first = sign_in();
    const Instant after = now_utc();
    EXPECT_GE(first.expires_at, before + 3600s);
    EXPECT_LE(first.expires_at, after + 3600s);

    // The renewal must replace both halves of the pair. A caller that stores only the new access
    // token would be left with a refresh token that soon stops working.
    auto renewed = client_.refresh(first.refresh_token);
    ASSERT_TRUE(renewed.ok()) << renewed.error().message();
    EXPECT_NE(renewed->refresh_token, first.refresh_token);
    EXPECT_NE(renewed->access_token, first.access_token);

    // Sent again at once, the just-replaced token buys the current refresh token back (a
    // client that lost the answer recovers); once two generations old it is refused, and the
    // answer's body is carried verbatim.
    auto retried = client_.refresh(first.refresh_token);
    ASSERT_TRUE(retried.ok()) << retried.error().message();
    EXPECT_EQ(retried->refresh_token, renewed->refresh_token);
    // Spending the second token creates a third generation, and this is what makes the first one
    // too old. Without this step the next call would still be the tolerated immediate retry and
    // would succeed.
    ASSERT_TRUE(client_.refresh(renewed->refresh_token).ok());
    auto stale = client_.refresh(first.refresh_token);
    ASSERT_FALSE(stale.ok());
    // The detail is required to be non-empty before the message is compared, since an empty body
    // would satisfy that comparison without showing that anything was carried over.
    EXPECT_TRUE(stale.error().is_status(400));
    EXPECT_FALSE(stale.error().detail.empty());
    EXPECT_EQ(stale.error().message(), "supabase returned 400: " + stale.error().detail);

    // Only the kind is checked here, so the test does not depend on which status number the server
    // picks for an unknown hash.
    auto reused_hash = client_.verify_token_hash("not-a-token-hash");
    ASSERT_FALSE(reused_hash.ok());
    EXPECT_EQ(reused_hash.error().kind, SupabaseError::Kind::Status);
}

// Follows one row through insert, merge and patch, reading it back after the last two. All steps
// use the same block id, so each write acts on the row left by the one before.
TEST_F(SupabaseClientTest, RowsAreUpsertedMergedPatchedAndSelected) {
    const TokenPair pair = sign_in();
    Block block = sample_block("first");
    ASSERT_TRUE(client_
                    .upsert_row_with_conflict("time_blocks", to_json(block), std::nullopt,
                                              pair.access_token)
                    .ok());
    block.memo = "merged";
    // Same id, new memo, and this time the conflict column is named. With std::nullopt, as in the
    // first write, the on_conflict parameter is left out of the URL and the table's primary key
    // decides.
    auto merged = client_.upsert_row_with_conflict("time_blocks", to_json(block), std::string("id"),
                                                   pair.access_token);
    ASSERT_TRUE(merged.ok()) << merged.error().message();

    // Filters are handed to the client as ready query text in PostgREST form, so the caller joins
    // the parts with & and no leading question mark.
    const std::string by_id = "id=eq." + block.id.to_string();
    auto rows = client_.select_rows("time_blocks", by_id + "&select=id,memo", pair.access_token);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    // The expected text is parsed before comparing, so spacing and key order in the answer do not
    // matter. The select list limits the row to two columns; otherwise each further column would
    // break the equality.
    EXPECT_EQ(*rows, nlohmann::json::parse(R"([{"id":")" + block.id.to_string() +
                                           R"(","memo":"merged"}])"));

    // A patch carries just the columns to change. Sending the whole block here would hide a patch
    // that overwrites the others.
    nlohmann::ordered_json patch;
    patch["memo"] = "patched";
    ASSERT_TRUE(client_.patch_row("time_blocks", by_id, patch, pair.access_token).ok());
    rows = client_.select_rows("time_blocks", by_id + "&select=memo", pair.access_token);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->dump(), R"([{"memo":"patched"}])");

    // This test writes no contract, so a non-empty answer comes from the rows the devserver starts
    // with and that this user may read.
    auto contracts = client_.select_rows("contracts", "select=id", pair.access_token);
    ASSERT_TRUE(contracts.ok()) << contracts.error().message();
    EXPECT_FALSE(contracts->empty());
}

TEST_F(SupabaseClientTest, ObjectsAreReplacedAndDeletedAndAMissingOneCountsAsGone) {
    const TokenPair pair = sign_in();
    const std::string path = std::string(kDemoPlainContract) + "/2026-01-05/obj.webp";
    // The zero byte in the middle would cut the upload short if the bytes were ever handled as a C
    // string, and 0xff is not valid in UTF-8 text.
    const Bytes first{0x52, 0x49, 0x46, 0x46, 0x00, 0xff, 0x10};
    // A different length from the first image: 3000 bytes after 7. Comparing the whole object then
    // shows a full replacement and not a partial overwrite.
    const Bytes second(3000, 0xab);

    // Both rounds write to the same path, so the second succeeds only because uploads ask to
    // replace an existing object.
    for (const Bytes& bytes : {first, second}) {
        auto up = client_.upload_object(kBucket, path, "image/webp", bytes, pair.access_token);
        ASSERT_TRUE(up.ok()) << up.error().message();
        EXPECT_EQ(server_.object_bytes(path), std::string(bytes.begin(), bytes.end()));
    }
    ASSERT_TRUE(client_.delete_object(kBucket, path, pair.access_token).ok());
    EXPECT_EQ(server_.object_bytes(path), std::nullopt);
    // Nothing is stored at the path any more, yet the result is a success. A caller that lost the
    // answer to its first delete can therefore simply repeat it.
    auto again = client_.delete_object(kBucket, path, pair.access_token);
    EXPECT_TRUE(again.ok()) << again.error().message();
}

// The devserver answers storage errors in the hosted service's form; an expired token there
// is the 401 the renewal logic acts on, a policy denial is not.
TEST_F(SupabaseClientTest, StorageErrorsInTheHostedFormMeanWhatTheySay) {
    // The order of these three lines matters. The first token is issued, then expired along with
    // all others, and only then is the working one issued; signing in for both before the expiry
    // would leave no valid token.
    const TokenPair expiring = sign_in();
    server_.expire_access_tokens();
    const TokenPair pair = sign_in();
    const std::string path = std::string(kDemoPlainContract) + "/2026-01-05/never.webp";
    const Bytes image{0x52, 0x49, 0x46, 0x46};

    EXPECT_TRUE(client_.delete_object(kBucket, path, pair.access_token).ok());
    // Each lambda has its own type, so both are wrapped in std::function to form one list that the
    // loop can walk.
    for (const auto& call : {std::function<Status<SupabaseError>()>([&] {
                                 return client_.upload_object(kBucket, path, "image/webp", image,
                                                              expiring.access_token);
                             }),
                             std::function<Status<SupabaseError>()>([&] {
                                 return client_.delete_object(kBucket, path, expiring.access_token);
                             })}) {
        const auto expired = call();
        ASSERT_FALSE(expired.ok());
        EXPECT_TRUE(expired.error().is_status(401)) << expired.error().message();
    }
    // A different account with a valid token, writing below a contract id that belongs to the demo
    // user.
    const auto other = client_.verify_token_hash(server_.magic_link("other@quorvel.test"));
    ASSERT_TRUE(other.ok());
    const auto denied =
        client_.upload_object(kBucket, path, "image/webp", image, other->access_token);
    ASSERT_FALSE(denied.ok());
    // The HTTP status is 400 while the body says 403, and the client reports the HTTP one. A
    // caller testing for 401 thus does not spend a refresh on a denial that a new token could not
    // cure.
    EXPECT_TRUE(denied.error().is_status(400)) << denied.error().message();
    EXPECT_NE(denied.error().detail.find("\"statusCode\":\"403\""), std::string::npos);
}

// The outcome of an operation without its value.
template <typename T>
Status<SupabaseError> outcome(const SupabaseResult<T>& result) {
    // Dropping the value lets operations with different results, JSON rows or a token pair, share
    // one function type with those that return a plain status.
    if (!result)
        return err(result.error());
    return ok_unit;
}

// Runs every client operation in the table against a prepared answer and checks how it is
// classified. The devserver's own logic plays no part in the outcome, so odd bodies and statuses
// can be tried freely.
TEST_F(SupabaseClientTest, AnswersAreSortedIntoSuccessStatusAndJson) {
    const TokenPair pair = sign_in();
    const std::string token = pair.access_token;
    const Bytes bytes{1, 2, 3};
    const auto object = std::string(kDemoPlainContract) + "/2026-01-05/x.webp";
    nlohmann::ordered_json patch;
    patch["memo"] = "m";
    // Nothing is sent while the map is built; each entry is a call to be made later by name. The
    // lambdas capture by reference, so the locals above must outlive the loop below.
    std::map<std::string, std::function<Status<SupabaseError>()>> ops = {
        {"GET", [&] { return outcome(client_.select_rows("time_blocks", "select=id", token)); }},
        {"PATCH", [&] { return client_.patch_row("time_blocks", "id=eq.x", patch, token); }},
        {"POST /rest",
         [&] {
             return client_.upsert_row_with_conflict("time_blocks", to_json(sample_block("m")),
                                                     std::nullopt, token);
         }},
        {"POST /storage",
         [&] { return client_.upload_object(kBucket, object, "image/webp", bytes, token); }},
        {"DELETE", [&] { return client_.delete_object(kBucket, object, token); }},
        {"refresh", [&] { return outcome(client_.refresh(pair.refresh_token)); }},
    };
    using K = SupabaseError::Kind;
    const char* kForbidden = R"({"error":"denied","message":"row \"x\" is not yours"})";
    // Each row gives the operation's key, the path prefix and method the fault must match, the
    // status and body to answer, and the expected error kind, with std::nullopt for success. A 404
    // on delete is a success. A 200 is still a Json error if rows are empty text or an object
    // instead of an array, or if expires_in is missing, quoted or fractional.
    const std::vector<
        std::tuple<std::string, const char*, const char*, int, const char*, std::optional<K>>>
        cases = {
            {"PATCH", "/rest/v1/time_blocks", "PATCH", 204, "", std::nullopt},
            {"POST /rest", "/rest/v1/time_blocks", "POST", 201, "", std::nullopt},
            {"POST /storage", "/storage/v1/object/", "POST", 200, "", std::nullopt},
            {"DELETE", "/storage/v1/object/", "DELETE", 204, "", std::nullopt},
            {"DELETE", "/storage/v1/object/", "DELETE", 404, R"({"error":"not_found"})",
             std::nullopt},
            {"GET", "/rest/v1/time_blocks", "GET", 200, "", K::Json},
            {"GET", "/rest/v1/time_blocks", "GET", 200, R"({"id":1})", K::Json},
            {"GET", "/rest/v1/time_blocks", "GET", 403, kForbidden, K::Status},
            {"PATCH", "/rest/v1/time_blocks", "PATCH", 500, "plain text <b>", K::Status},
            {"POST /rest", "/rest/v1/time_blocks", "POST", 409, kForbidden, K::Status},
            {"POST /storage", "/storage/v1/object/", "POST", 403, kForbidden, K::Status},
            {"DELETE", "/storage/v1/object/", "DELETE", 403, kForbidden, K::Status},
            {"refresh", "/auth/v1/token", "POST", 200,
             R"({"access_token":"a","refresh_token":"r"})", K::Json},
            {"refresh", "/auth/v1/token", "POST", 200,
             R"({"access_token":"a","refresh_token":"r","expires_in":"3600"})", K::Json},
            {"refresh", "/auth/v1/token", "POST", 200,
             R"({"access_token":"a","refresh_token":"r","expires_in":1.5})", K::Json},
        };
    for (const auto& [op, prefix, method, status, body, kind] : cases) {
        SCOPED_TRACE(op + " answered " + std::to_string(status) + " " + body);
        server_.add_fault(
            {{"path_prefix", prefix}, {"method", method}, {"status", status}, {"body", body}});
        // at() throws on a key that is not in the map, whereas operator[] would insert an empty
        // function and hide a misspelled name.
        const auto result = ops.at(op)();
        // Faults are cleared before any check, because a failed ASSERT leaves the test and the
        // success branch skips the rest of the loop body. A fault that matched nothing would
        // otherwise answer a later case.
        server_.clear_faults();
        if (!kind) {
            EXPECT_TRUE(result.ok()) << result.error().message();
            continue;
        }
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, *kind) << result.error().message();
        // Status errors keep the number and the raw body. For the 500 case the message must read
        // "supabase returned 500: plain text <b>", which also shows that an error body need not be
        // JSON.
        if (*kind == K::Status) {
            EXPECT_EQ(result.error().status, status);
            EXPECT_EQ(result.error().message(),
                      "supabase returned " + std::to_string(status) + ": " + body);
        } else {
            // Only the prefix is compared, since the rest is the parser's or the type check's own
            // wording.
            EXPECT_THAT(result.error().message(), ::testing::StartsWith("json error: "));
        }
    }
}

TEST_F(SupabaseClientTest, AnExpiredAccessTokenIsA401) {
    const TokenPair pair = sign_in();
    server_.expire_access_tokens();
    auto rows = client_.select_rows("contracts", "select=id", pair.access_token);
    ASSERT_FALSE(rows.ok());
    EXPECT_TRUE(rows.error().is_status(401)) << rows.error().message();
    // The path does not start with a contract id, yet the answer must still be 401: expiry is
    // reported ahead of any objection to the path, so the caller knows to renew.
    auto up = client_.upload_object(kBucket, "a/b.webp", "image/webp", Bytes{1}, pair.access_token);
    ASSERT_FALSE(up.ok());
    EXPECT_TRUE(up.error().is_status(401)) << up.error().message();
}

// Uses the two ends of the signed 64-bit range as lifetimes. Added to the current time without a
// check, either would overflow, which is undefined behaviour for signed integers and could turn a
// far expiry into a past one.
TEST_F(SupabaseClientTest, AnExpiryBeyondTheRepresentableRangeIsSaturated) {
    // The limits are rounded to whole seconds towards the inside of the range: floor for the
    // largest instant, ceil for the smallest. With a 64-bit nanosecond count, the upper limit
    // 9223372036.854775807 becomes 9223372036 seconds. Rounding outwards would leave the range
    // again.
    const std::vector<std::pair<const char*, Instant>> cases = {
        {"9223372036854775807", std::chrono::floor<Seconds>(Instant::max())},
        {"-9223372036854775808", std::chrono::ceil<Seconds>(Instant::min())},
    };
    for (const auto& [expires_in, expected] : cases) {
        SCOPED_TRACE(expires_in);
        // A fault answers one request unless told otherwise, so the second round sees its own
        // value without a clear in between. The lifetime is spliced in as bare digits, because in
        // quotes it would be a string and be rejected.
        server_.add_fault({{"path_prefix", "/auth/v1/token"},
                           {"status", 200},
                           {"body", std::string(R"({"access_token":"a","refresh_token":"r",)") +
                                        R"("expires_in":)" + expires_in + "}"}});
        auto pair = client_.refresh("r0");
        ASSERT_TRUE(pair.ok()) << pair.error().message();
        EXPECT_EQ(pair->expires_at, expected);
        // The saturated pair survives its own stored form.
        auto back = token_pair_from_json_text(to_json_text(*pair));
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, *pair);
    }
}

// Three ways of getting no answer at all: too slow, cut off and refused. Each has the kind Http,
// and only the message tells a time-out from a lost connection.
TEST_F(SupabaseClientTest, TransportFailuresAreSortedByKind) {
    const TokenPair pair = sign_in();
    // A slow answer against a short time-out.
    SupabaseClient impatient(server_.base_url(), server_.config().publishable_key, 300ms);
    // The delay is five times the impatient client's 300 ms but well below kTestTimeout, so it is
    // the client's own limit that ends the wait.
    server_.add_fault({{"path_prefix", "/rest/v1/contracts"}, {"delay_ms", 1500}});
    auto slow = impatient.select_rows("contracts", "select=id", pair.access_token);
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error().kind, SupabaseError::Kind::Http);
    EXPECT_EQ(slow.error().message(), "the connection timed out");

    // A connection cut before any answer. (On a reused connection libcurl reconnects once
    // by itself, so a fresh client shows the cut.)
    server_.add_fault({{"path_prefix", "/rest/v1/contracts"}, {"drop", true}});
    SupabaseClient fresh(server_.base_url(), server_.config().publishable_key, kTestTimeout);
    auto dropped = fresh.select_rows("contracts", "select=id", pair.access_token);
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error().kind, SupabaseError::Kind::Http);
    EXPECT_EQ(dropped.error().message(), kConnectionText) << dropped.error().transport.detail;

    // A loopback port that is bound but not listening refuses the connection.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Zero initialization leaves the port at 0, which asks the kernel to pick a free one. That
    // avoids a fixed number that might be in use on the test machine.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // Reads back the port the kernel chose. len is both input and output here: it must hold the
    // size of the buffer before the call.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // sin_port is in network byte order, so it has to be converted before it is printed into the
    // URL.
    SupabaseClient unreachable("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "key",
                               kTestTimeout);
    auto refused = unreachable.refresh(pair.refresh_token);
    // The socket stays open until the request is over, since a bound port cannot be taken by
    // another process that might answer. It is closed before the next ASSERT, which could
    // otherwise return and leak the descriptor.
    close(fd);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, SupabaseError::Kind::Http);
    EXPECT_EQ(refused.error().message(), kConnectionText) << refused.error().transport.detail;
}

// A loopback server that records every request and answers with a fixed status and body.
class RecordingServer {
  public:
    struct Seen {
        std::string method;
        std::string target;  // path and query, as sent
        httplib::Headers headers;
        std::string body;
        // The client's end of the connection. Requests that share this port came over the same TCP
        // connection, which is how reuse is checked.
        int remote_port;
    };

    RecordingServer() {
        // Runs on the server's own threads while the test runs on another, so the lock covers both
        // the list and the answer.
        auto record = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            seen_.push_back({req.method, req.target, req.headers, req.body, req.remote_port});
            res.status = 200;
            res.set_content(answer_, "application/json");
        };
        // The server closes a connection after this many requests. It must stay above the eight
        // that the longest test sends, or the client would reconnect and the single-connection
        // check would fail.
        server_.set_keep_alive_max_count(100);
        server_.Get(".*", record);
        server_.Post(".*", record);
        server_.Patch(".*", record);
        server_.Delete(".*", record);
        // Binding happens before the thread starts, so port_ is set once and url() is valid as
        // soon as the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~RecordingServer() {
        // Stopping comes first because listen_after_bind returns only then, and join would wait
        // forever otherwise. The join itself is required: destroying a joinable std::thread
        // terminates the program.
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Changes the answer for requests that arrive from now on, so a test can switch between calls.
    void answer_with(std::string body) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(body);
    }
    // Returns a copy made under the lock, so the caller can walk it freely. Requests arriving
    // later do not show up in it.
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    httplib::Server server_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
    // An empty array by default, since select_rows rejects a successful answer that is not an
    // array.
    std::string answer_ = "[]";
    int port_ = 0;
    std::thread thread_;
};

// Lookup ignores case, as httplib's header map does. A missing header gives std::nullopt, which
// differs from a header sent with an empty value.
std::optional<std::string> header(const httplib::Headers& headers, const std::string& name) {
    const auto it = headers.find(name);
    if (it == headers.end())
        return std::nullopt;
    return it->second;
}

TEST(SupabaseRequests, UrlsHeadersAndBodiesAreExactlyAsSpecified) {
    RecordingServer recorder;
    // The base URL is used exactly as given, path prefix and all.
    SupabaseClient client(recorder.url() + "/project", "pk-123", kTestTimeout);
    const Bytes image{0x00, 0x52, 0x00, 0xff};
    // ordered_json keeps the insertion order, so the body can be compared as exact text.
    nlohmann::ordered_json row;
    row["id"] = "r1";
    row["memo"] = "m";

    // The calls run in the same order as the rows of the expected table, which is matched by
    // position. Adding or moving a call means changing the table too, and index 4 in the last
    // check.
    ASSERT_TRUE(client.select_rows("contracts", "select=id&status=eq.active", "acc").ok());
    ASSERT_TRUE(client.patch_row("time_blocks", "id=eq.r1", row, "acc").ok());
    ASSERT_TRUE(client.upsert_row_with_conflict("time_blocks", row, std::nullopt, "acc").ok());
    ASSERT_TRUE(client.upsert_row_with_conflict("time_blocks", row, "id", "acc").ok());
    ASSERT_TRUE(
        client
            .upload_object("tracker-screenshots", "c/2026-01-05/i.webp", "image/webp", image, "acc")
            .ok());
    ASSERT_TRUE(client.delete_object("tracker-screenshots", "c/2026-01-05/i.webp", "acc").ok());
    // The two auth calls read a token pair from the answer, so the default empty array would make
    // them fail.
    recorder.answer_with(R"({"access_token":"a2","refresh_token":"r2","expires_in":60})");
    ASSERT_TRUE(client.refresh("r1").ok());
    ASSERT_TRUE(client.verify_token_hash("h1").ok());

    // An empty optional demands that the header be absent, not just that its value is ignored. The
    // two auth calls are marked as not authorized: they send the API key but no bearer token.
    struct Expected {
        const char* method;
        const char* target;
        std::optional<std::string> content_type;
        std::optional<std::string> prefer;
        std::string body;
        bool authorized;
    };
    const std::string row_text = R"({"id":"r1","memo":"m"})";
    const std::vector<Expected> expected = {
        {"GET", "/project/rest/v1/contracts?select=id&status=eq.active", std::nullopt, std::nullopt,
         "", true},
        {"PATCH", "/project/rest/v1/time_blocks?id=eq.r1", "application/json", "return=minimal",
         row_text, true},
        {"POST", "/project/rest/v1/time_blocks", "application/json",
         "resolution=merge-duplicates,return=minimal", row_text, true},
        {"POST", "/project/rest/v1/time_blocks?on_conflict=id", "application/json",
         "resolution=merge-duplicates,return=minimal", row_text, true},
        {"POST", "/project/storage/v1/object/tracker-screenshots/c/2026-01-05/i.webp", "image/webp",
         std::nullopt, std::string(image.begin(), image.end()), true},
        {"DELETE", "/project/storage/v1/object/tracker-screenshots/c/2026-01-05/i.webp",
         std::nullopt, std::nullopt, "", true},
        {"POST", "/project/auth/v1/token?grant_type=refresh_token", "application/json",
         std::nullopt, R"({"refresh_token":"r1"})", false},
        {"POST", "/project/auth/v1/verify", "application/json", std::nullopt,
         R"({"type":"magiclink","token_hash":"h1"})", false},
    };
    const auto seen = recorder.seen();
    // Has to stop the test on a mismatch, because the loop indexes both lists with one counter and
    // the last check reads the fifth request directly.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(expected[i].target);
        EXPECT_EQ(seen[i].method, expected[i].method);
        EXPECT_EQ(seen[i].target, expected[i].target);
        EXPECT_EQ(header(seen[i].headers, "apikey"), "pk-123");
        // The type is spelled out because a string and std::nullopt have no common type for the
        // conditional operator.
        EXPECT_EQ(header(seen[i].headers, "Authorization"),
                  expected[i].authorized ? std::optional<std::string>("Bearer acc") : std::nullopt);
        EXPECT_EQ(header(seen[i].headers, "Content-Type"), expected[i].content_type);
        EXPECT_EQ(header(seen[i].headers, "Prefer"), expected[i].prefer);
        EXPECT_EQ(seen[i].body, expected[i].body);
        // One kept-alive connection serves every request of the client.
        EXPECT_EQ(seen[i].remote_port, seen[0].remote_port);
    }
    // Index 4 is the upload. This header asks the storage service to replace an object that
    // already exists at the path.
    EXPECT_EQ(header(seen[4].headers, "x-upsert"), "true");
}

// By default nlohmann's dump throws on a string that is not valid UTF-8. A memo cut in the middle
// of a character must still be sent, at the cost of that one character.
TEST(SupabaseRequests, TextThatIsNotUtf8IsReplacedRatherThanThrown) {
    RecordingServer recorder;
    SupabaseClient client(recorder.url(), "pk", kTestTimeout);
    nlohmann::ordered_json row;
    row["memo"] = std::string("caf\xc3");  // a cut-off two-byte sequence
    ASSERT_TRUE(client.upsert_row_with_conflict("time_blocks", row, std::nullopt, "acc").ok());
    const auto seen = recorder.seen();
    ASSERT_EQ(seen.size(), 1u);
    // The lone byte c3 becomes ef bf bd, the UTF-8 form of the replacement character U+FFFD, and
    // the intact text before it is unchanged.
    EXPECT_EQ(seen[0].body, "{\"memo\":\"caf\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace tracker_core
