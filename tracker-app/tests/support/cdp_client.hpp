#pragma once

// A minimal DevTools protocol client for tests: the HTTP target list and one WebSocket
// connection to a page on 127.0.0.1, enough to evaluate a script and read its value. Every
// read is bounded by a receive time-out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>

namespace shell_test {

class Socket {
  public:
    Socket(int port, int timeout_seconds) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout{timeout_seconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
        }
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void send_all(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
    }

    // Exactly `count` bytes, taking what an earlier read left over first.
    std::string read_exactly(std::size_t count) {
        while (buffer_.size() < count)
            fill();
        std::string out = buffer_.substr(0, count);
        buffer_.erase(0, count);
        return out;
    }

    std::string read_until(const std::string& marker) {
        std::size_t at;
        while ((at = buffer_.find(marker)) == std::string::npos)
            fill();
        std::string out = buffer_.substr(0, at + marker.size());
        buffer_.erase(0, at + marker.size());
        return out;
    }

    std::string read_to_end() {
        try {
            while (true)
                fill();
        } catch (const std::runtime_error&) {
        }
        return std::exchange(buffer_, {});
    }

  private:
    void fill() {
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            throw std::runtime_error("connection closed or timed out");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }

    int fd_ = -1;
    std::string buffer_;
};

// GET of a DevTools HTTP endpoint ("/json/list"); the body.
inline std::string devtools_get(int port, const std::string& path) {
    Socket socket(port, 5);
    socket.send_all("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n\r\n");
    const std::string head = socket.read_until("\r\n\r\n");
    std::string lower;
    for (char c : head)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    const auto at = lower.find("content-length:");
    if (at == std::string::npos)
        return socket.read_to_end();
    return socket.read_exactly(std::stoul(head.substr(at + 15)));
}

// One page target over a WebSocket.
class CdpPage {
  public:
    CdpPage(int port, const std::string& websocket_path) : socket_(port, 20) {
        socket_.send_all("GET " + websocket_path +
                         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\n\r\n");
        const std::string head = socket_.read_until("\r\n\r\n");
        if (head.find(" 101 ") == std::string::npos) {
            throw std::runtime_error("WebSocket upgrade refused: " + head);
        }
    }

    // Runtime.evaluate with awaitPromise and returnByValue; the value, or the exception.
    nlohmann::json evaluate(const std::string& expression) {
        const int id = next_id_++;
        send_text(nlohmann::json{
            {"id", id},
            {"method", "Runtime.evaluate"},
            {"params",
             {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}}}
                      .dump());
        while (true) {
            const auto message = nlohmann::json::parse(read_text());
            if (message.value("id", -1) != id)
                continue;  // events of the page
            if (message.contains("error"))
                throw std::runtime_error(message["error"].dump());
            const auto& result = message["result"];
            if (result.contains("exceptionDetails")) {
                throw std::runtime_error("script failed: " + result["exceptionDetails"].dump());
            }
            return result["result"].value("value", nlohmann::json());
        }
    }

  private:
    void send_text(const std::string& text) {
        std::string frame;
        frame.push_back(static_cast<char>(0x81));  // final text frame
        const std::size_t n = text.size();
        if (n < 126) {
            frame.push_back(static_cast<char>(0x80 | n));
        } else if (n < 65536) {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>((n >> 8) & 0xff));
            frame.push_back(static_cast<char>(n & 0xff));
        } else {
            frame.push_back(static_cast<char>(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8) {
                frame.push_back(static_cast<char>((n >> shift) & 0xff));
            }
        }
        const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(reinterpret_cast<const char*>(mask), 4);
        for (std::size_t i = 0; i < n; ++i) {
            frame.push_back(static_cast<char>(static_cast<unsigned char>(text[i]) ^ mask[i % 4]));
        }
        socket_.send_all(frame);
    }

    // One whole text message (continuation frames joined; control frames skipped).
    std::string read_text() {
        std::string message;
        while (true) {
            const std::string head = socket_.read_exactly(2);
            const auto b0 = static_cast<unsigned char>(head[0]);
            const auto b1 = static_cast<unsigned char>(head[1]);
            std::uint64_t length = b1 & 0x7f;
            if (length == 126 || length == 127) {
                const std::string ext = socket_.read_exactly(length == 126 ? 2 : 8);
                length = 0;
                for (char c : ext)
                    length = (length << 8) | static_cast<unsigned char>(c);
            }
            const std::string payload = socket_.read_exactly(static_cast<std::size_t>(length));
            const int opcode = b0 & 0x0f;
            if (opcode == 0x8)
                throw std::runtime_error("the page closed the connection");
            if (opcode == 0x1 || opcode == 0x0)
                message += payload;
            if ((b0 & 0x80) != 0 && (opcode == 0x1 || opcode == 0x0))
                return message;
        }
    }

    Socket socket_;
    int next_id_ = 1;
};

}  // namespace shell_test
