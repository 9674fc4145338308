#include "deadline_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

namespace portal {
namespace {

using Clock = std::chrono::steady_clock;

thread_local Clock::time_point current_request_start = Clock::now();
thread_local const char* current_route = "-";
thread_local bool close_requested = false;

// Waits for `events` until `deadline`; false when it passed or the socket failed.
bool wait_for(socket_t sock, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{sock, events, 0};
        const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n > 0)
            return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

void address_of(socket_t sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                        : getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0)
        return;
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
        port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size());
        port = ntohs(in6->sin6_port);
    }
    ip = text.data();
}

// One connection's byte stream, buffered (the library reads request lines byte by byte),
// with the deadline of the request or answer in progress.
class DeadlineStream final : public httplib::Stream {
  public:
    DeadlineStream(socket_t sock, const ConnectionLimits& limits) : sock_(sock), limits_(limits) {}

    // Starts the next request on this connection.
    void begin_request() {
        read_deadline_ = Clock::now() + limits_.request_deadline;
        write_deadline_.reset();
        read_failed_ = false;
        request_bytes_ = 0;
    }
    bool has_buffered() const { return offset_ < size_; }
    // Whether a read of this request failed: past the deadline, or the socket broke.
    bool read_failed() const { return read_failed_; }

    bool is_readable() const override {
        return has_buffered() || wait_for(sock_, POLLIN, read_deadline_);
    }
    bool is_writable() const override {
        if (!write_deadline_)
            write_deadline_ = Clock::now() + limits_.answer_deadline;
        return wait_for(sock_, POLLOUT, *write_deadline_);
    }

    ssize_t read(char* ptr, size_t size) override {
        // Something written before the request is read whole ("100 Continue") is not the
        // answer: the answer's deadline starts at its own first byte.
        write_deadline_.reset();
        if (!has_buffered()) {
            if (request_bytes_ >= limits_.max_request_bytes ||
                !wait_for(sock_, POLLIN, read_deadline_)) {
                read_failed_ = true;
                return -1;
            }
            const ssize_t n = recv(sock_, buffer_.data(), buffer_.size(), 0);
            if (n <= 0) {
                read_failed_ = true;
                return n < 0 ? -1 : 0;
            }
            offset_ = 0;
            size_ = static_cast<std::size_t>(n);
        }
        const std::size_t count = std::min(size, size_ - offset_);
        request_bytes_ += count;
        std::copy_n(buffer_.data() + offset_, count, ptr);
        offset_ += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!write_deadline_)
            write_deadline_ = Clock::now() + limits_.answer_deadline;
        if (!wait_for(sock_, POLLOUT, *write_deadline_))
            return -1;
        return send(sock_, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(sock_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(sock_, false, ip, port);
    }
    socket_t socket() const override { return sock_; }

  private:
    socket_t sock_;
    const ConnectionLimits& limits_;
    Clock::time_point read_deadline_ = Clock::now();
    mutable std::optional<Clock::time_point> write_deadline_;
    std::array<char, 16 * 1024> buffer_{};
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
    bool read_failed_ = false;
    std::size_t request_bytes_ = 0;
};

}  // namespace

std::chrono::steady_clock::time_point request_started() {
    return current_request_start;
}

const char* request_route() {
    return current_route;
}

void set_request_route(const char* route) {
    current_route = route;
}

void close_after_request() {
    close_requested = true;
}

DeadlineServer::DeadlineServer(ConnectionLimits limits) : limits_(limits) {}

bool DeadlineServer::process_and_close_socket(socket_t sock) {
    DeadlineStream stream(sock, limits_);
    bool served = false;
    for (std::size_t left = limits_.keep_alive_requests; left > 0 && is_running(); --left) {
        // Wait for the next request in short steps, so that a stop does not wait for idle
        // connections.
        const auto idle_until = Clock::now() + limits_.keep_alive;
        bool readable = stream.has_buffered();
        while (!readable && is_running() && Clock::now() < idle_until) {
            readable = wait_for(
                sock, POLLIN, std::min(idle_until, Clock::now() + std::chrono::milliseconds(100)));
        }
        if (!readable || !is_running())
            break;
        current_request_start = Clock::now();
        current_route = "-";
        close_requested = false;
        stream.begin_request();
        bool closed = false;
        served = process_request(stream, left == 1, closed, nullptr);
        // A request that could not be read in time ends the connection: whatever follows on
        // it is not a request boundary.
        if (!served || closed || stream.read_failed() || close_requested)
            break;
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return served;
}

}  // namespace portal
