// The devserver under the loads and inputs that a careless server falls over on: slow
// clients, long kept-alive connections, bodiless POSTs and pictures that declare huge sizes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devserver_process.hpp"

using nlohmann::json;
using quorvel_devserver_test::DevserverProcess;
using namespace std::chrono_literals;

namespace {

// A plain TCP connection to the devserver, closed when it goes out of scope.
class RawConnection {
  public:
    explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawConnection() {
        if (fd_ >= 0)
            close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    // True once the server has closed its side (or reset the connection).
    bool closed_by_peer() const {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0)
            return false;
        char byte = 0;
        return recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }
    bool send_text(const std::string& text) const {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }
    // Reads one answer with a Content-Length body; empty when the connection ends first.
    std::string read_answer() {
        while (true) {
            const auto head_end = buffer_.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const std::string head = buffer_.substr(0, head_end);
                std::size_t length = 0;
                const auto cl = head.find("Content-Length: ");
                if (cl != std::string::npos)
                    length = std::stoul(head.substr(cl + 16));
                if (buffer_.size() >= head_end + 4 + length) {
                    std::string answer = buffer_.substr(0, head_end + 4 + length);
                    buffer_.erase(0, head_end + 4 + length);
                    return answer;
                }
            }
            char chunk[4096];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_;
    bool connected_ = false;
    std::string buffer_;
};

std::string status_line(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

// The peak resident memory of a process in KiB.
long peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace

TEST(DevserverLoad, SlowClientsDrippingHeadersDoNotStarveANormalRequest) {
    DevserverProcess server;
    const auto token = server.sign_in().access_token;
    std::atomic<bool> stop{false};
    std::vector<std::thread> drippers;
    for (int i = 0; i < 32; ++i) {
        drippers.emplace_back([&, i] {
            RawConnection slow(server.port());
            const std::string head =
                "GET /rest/v1/contracts?select=id HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow-" +
                std::to_string(i) + ": ";
            for (std::size_t k = 0; !stop && slow.send_text(std::string(1, head[k % head.size()]));
                 ++k) {
                std::this_thread::sleep_for(200ms);
            }
        });
    }
    std::this_thread::sleep_for(1s);  // every dripper is connected and mid-header
    auto client = server.client();
    client.set_read_timeout(3, 0);
    const auto started = std::chrono::steady_clock::now();
    auto res = client.Get("/rest/v1/contracts?select=id", server.supabase_headers(token));
    const auto waited = std::chrono::steady_clock::now() - started;
    stop = true;
    for (auto& t : drippers)
        t.join();
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(waited, 3s);
}

TEST(DevserverLoad, AKeptAliveConnectionServesManyRequests) {
    DevserverProcess server;
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.connected());
    const std::string request =
        "GET /storage/v1/object/public/desktop-releases/latest.json HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(conn.send_text(request)) << "request " << i;
        const std::string answer = conn.read_answer();
        ASSERT_FALSE(answer.empty()) << "the connection ended before request " << i;
        EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << "request " << i;
    }
}

TEST(DevserverLoad, AnAdminPostWithoutABodyIsAnEmptyBody) {
    DevserverProcess server;
    const auto token = server.sign_in().access_token;
    RawConnection conn(server.port());
    ASSERT_TRUE(
        conn.send_text("POST /__admin/expire-access-tokens HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Authorization: Bearer " +
                       server.config().admin_token + "\r\n\r\n"));
    const std::string answer = conn.read_answer();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << answer;
    auto res = server.client().Get("/rest/v1/contracts?select=id", server.supabase_headers(token));
    EXPECT_EQ(res->status, 401);
}

// 38 bytes of lossless WebP whose header declares 16383 x 16383 pixels: a decoder would
// allocate a gigabyte before finding that the data is missing.
TEST(DevserverLoad, AWebPThatDeclaresAHugeSizeIsRefusedBeforeDecoding) {
    DevserverProcess server;
    const auto token = server.sign_in().access_token;
    std::string webp = "RIFF";
    webp += std::string("\x1e\0\0\0", 4);  // 30 bytes follow
    webp += "WEBPVP8L";
    webp += std::string("\x12\0\0\0", 4);  // an 18-byte lossless chunk
    // Signature 0x2f, then 14 bits width - 1 and 14 bits height - 1 (16382 each), no alpha,
    // version 0.
    const std::uint32_t bits = 16382u | (16382u << 14);
    webp += '\x2f';
    for (int i = 0; i < 4; ++i)
        webp += static_cast<char>((bits >> (8 * i)) & 0xff);
    webp += std::string(13, '\0');
    ASSERT_EQ(webp.size(), 38u);

    std::string base64(sodium_base64_ENCODED_LEN(webp.size(), sodium_base64_VARIANT_ORIGINAL),
                       '\0');
    sodium_bin2base64(base64.data(), base64.size(),
                      reinterpret_cast<const unsigned char*>(webp.data()), webp.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    base64.resize(base64.find('\0'));
    const long before = peak_rss_kib(server.pid());
    const json body = {{"contractId", quorvel_devserver_test::kDemoAiContract}, {"image", base64}};
    auto res = server.client().Post("/api/tracker/summarize", DevserverProcess::bearer(token),
                                    body.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_NE(res->body.find("pixels"), std::string::npos) << res->body;
    const long after = peak_rss_kib(server.pid());
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, 100 * 1024) << "KiB of peak memory grew while refusing it";
}

// Clients that send one header line a second and never finish are cut after a few seconds,
// whatever they send, so that as many of them as the server has workers cannot keep normal
// requests from being answered. The drippers connect again when cut, to keep the pressure on.
TEST(DevserverLoad, ClientsDrippingHeaderLinesAreCutAndNormalRequestsAreAnswered) {
    DevserverProcess server;
    const auto token = server.sign_in().access_token;
    constexpr int kDrippers = 64;
    std::atomic<bool> stop{false};
    std::atomic<int> cut{0};
    // Stopped and joined however the test ends.
    struct Drippers {
        std::atomic<bool>& stop;
        std::vector<std::thread> threads;
        ~Drippers() {
            stop = true;
            for (auto& t : threads)
                t.join();
        }
    } drippers{stop, {}};
    for (int i = 0; i < kDrippers; ++i) {
        drippers.threads.emplace_back([&, i] {
            while (!stop) {
                RawConnection slow(server.port());
                bool was_cut = !slow.send_text(
                    "GET /rest/v1/contracts?select=id HTTP/1.1\r\n"
                    "Host: 127.0.0.1\r\n");
                for (int line = 0; !stop && !was_cut; ++line) {
                    was_cut = !slow.send_text("X-Drip-" + std::to_string(i) + "-" +
                                              std::to_string(line) + ": 1\r\n");
                    for (int tenth = 0; tenth < 10 && !stop && !was_cut; ++tenth) {
                        std::this_thread::sleep_for(100ms);
                        was_cut = slow.closed_by_peer();
                    }
                }
                if (was_cut)
                    ++cut;
            }
        });
    }
    std::this_thread::sleep_for(2s);  // every dripper is connected and mid-header
    auto client = server.client();
    client.set_read_timeout(30, 0);
    for (int i = 0; i < 3; ++i) {
        auto res = client.Get("/rest/v1/contracts?select=id", server.supabase_headers(token));
        ASSERT_TRUE(res) << "request " << i << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200);
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (cut < kDrippers && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_GE(cut, kDrippers) << "the server let drippers keep their connections";
}

// The deadline is on the headers alone: a body that arrives slowly after complete headers, each
// piece within the read time-out, is read to its end and answered.
TEST(DevserverLoad, ASlowBodyAfterCompleteHeadersIsStillAnswered) {
    DevserverProcess server;
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.connected());
    const std::string body = R"({"email":"slow@quorvel.test"})";
    ASSERT_TRUE(conn.send_text(
        "POST /__admin/magic-link HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Authorization: " +
        server.admin_headers().find("Authorization")->second +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n"));
    // Longer in all than the header deadline, in pieces a second apart.
    const std::size_t pieces = 8;
    for (std::size_t k = 0; k < pieces; ++k) {
        const std::size_t from = body.size() * k / pieces;
        const std::size_t to = body.size() * (k + 1) / pieces;
        ASSERT_TRUE(conn.send_text(body.substr(from, to - from))) << "cut at piece " << k;
        std::this_thread::sleep_for(1s);
    }
    const std::string answer = conn.read_answer();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << answer;
}
