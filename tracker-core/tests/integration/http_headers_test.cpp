// The HTTP client hands back only the response headers a request asks to keep, matched by
// name whatever its case.

#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tracker_core/http.hpp"

namespace tracker_core::http {
namespace {

// Serves one fixed answer on loopback from its own thread for as long as the object lives.
class HeaderServer {
  public:
    HeaderServer() {
        server_.Get("/keys", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "public, max-age=600");
            // Sent every time, so its absence from a result shows that the client dropped it.
            res.set_header("X-Other", "not asked for");
            res.set_content("{}", "application/json");
        });
        // The port is chosen before the thread starts, so `url()` is right once the constructor
        // returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~HeaderServer() {
        // Stopping comes first because join waits for the listening loop to end.
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

TEST(HttpKeptHeaders, OnlyTheNamedHeadersOfTheAnswerAreKept) {
    HeaderServer server;
    Client client(std::chrono::milliseconds(5000), "failed to build the HTTP client");
    // `kept` is the total number of headers handed back, so an extra one shows up even when the
    // lookup of `ask` gives the right value.
    struct Case {
        const char* what;
        std::vector<std::string> keep;
        const char* ask;
        std::optional<std::string> value;
        std::size_t kept;
    };
    // In the last row just X-Other is both requested and sent, hence one header kept and no ETag.
    const std::vector<Case> cases = {
        {"asked for", {"Cache-Control"}, "Cache-Control", "public, max-age=600", 1},
        {"asked and looked up in another case",
         {"cache-control"},
         "CACHE-CONTROL",
         "public, max-age=600",
         1},
        {"not asked for", {}, "X-Other", std::nullopt, 0},
        {"asked for but not sent", {"ETag", "X-Other"}, "ETag", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Request req;
        req.method = "GET";
        req.url = server.url("/keys");
        req.keep_headers = c.keep;
        const auto res = client.send(req);
        // Ends the test on a failed request, before `res` is dereferenced.
        ASSERT_TRUE(res.ok()) << res.error().message();
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->header(c.ask), c.value);
        EXPECT_EQ(res->headers.size(), c.kept);
    }
}

}  // namespace
}  // namespace tracker_core::http
