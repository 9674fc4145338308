#pragma once

// A loopback HTTP/1.1 server that answers each request as a script says, down to the bytes:
// a full answer on a kept-alive connection, a head whose body breaks off, a close or a reset
// before any answer byte. For the client's handling of what real peers do to connections.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tracker_core::testing {

class ScriptedServer {
  public:
    enum class Ending { KeepOpen, Close, Reset };
    struct Action {
        std::string bytes;  // written as they are (may be empty)
        Ending ending = Ending::KeepOpen;
    };
    // Called with the index of the request (counted over all connections) and its text.
    using Script = std::function<Action(int index, const std::string& request)>;

    // A complete answer with a Content-Length body, kept alive.
    static Action answer(int status, const std::string& body) {
        return {"HTTP/1.1 " + std::to_string(status) +
                    " X\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nContent-Type: application/json\r\n\r\n" + body,
                Ending::KeepOpen};
    }

    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~ScriptedServer() {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
        {
            // Clients that outlive the server (a process-wide one) keep connections open.
            std::lock_guard lock(mutex_);
            for (const int fd : open_)
                shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : connections_)
            t.join();
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void accept_loop() {
        while (!stopping_) {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            {
                std::lock_guard lock(mutex_);
                open_.push_back(fd);
            }
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Reads one request (head and Content-Length body); empty when the peer went away.
    static std::string read_request(int fd, std::string& buffer) {
        while (true) {
            const auto head_end = buffer.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::size_t length = 0;
                const std::string head = buffer.substr(0, head_end);
                for (const char* name : {"Content-Length: ", "content-length: "}) {
                    const auto at = head.find(name);
                    if (at != std::string::npos)
                        length = std::stoul(head.substr(at + 16));
                }
                if (buffer.size() >= head_end + 4 + length) {
                    std::string request = buffer.substr(0, head_end + 4 + length);
                    buffer.erase(0, request.size());
                    return request;
                }
            }
            char chunk[4096];
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return {};
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void serve(int fd) {
        std::string buffer;
        while (true) {
            const std::string request = read_request(fd, buffer);
            if (request.empty())
                break;
            int index = 0;
            {
                std::lock_guard lock(mutex_);
                index = static_cast<int>(requests_.size());
                requests_.push_back(request);
            }
            const Action action = script_(index, request);
            if (!action.bytes.empty())
                (void)::send(fd, action.bytes.data(), action.bytes.size(), MSG_NOSIGNAL);
            if (action.ending == Ending::Reset) {
                const linger hard{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                break;
            }
            if (action.ending == Ending::Close)
                break;
        }
        std::lock_guard lock(mutex_);
        std::erase(open_, fd);
        close(fd);
    }

    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<std::thread> connections_;  // touched by the accept thread only until joined
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> open_;  // connections still served
};

}  // namespace tracker_core::testing
