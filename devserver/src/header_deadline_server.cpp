/*
 * Serves each accepted connection through a buffered stream that can hold reads to a deadline.
 * process_and_close_socket runs the loop: it waits for a first byte, arms the stream, and lets the
 * library parse the request and disarm the stream through a callback, so that body and answer run
 * under the ordinary time-outs. A read that fails past the deadline sets a flag in the stream,
 * which fails later reads and writes and ends the loop. The stream only borrows the socket.
 */
#include "header_deadline_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace devserver {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from now until `until`, at least 0 and at most `cap`.
int millis_left(Clock::time_point until, std::chrono::milliseconds cap) {
    // A negative time-out would make poll wait without end, so a moment already past gives 0,
    // which returns at once. With 250 ms left and a cap of 100 the result is 100.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

bool wait_for(socket_t sock, short events, int timeout_ms) {
    pollfd pfd{sock, events, 0};
    int rc = 0;
    do {
        rc = poll(&pfd, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    // poll also reports a hang-up or an error, so true means that the next call will not block,
    // not that there is data.
    return rc > 0;
}

void address_of(const sockaddr_storage& addr, std::string& ip, int& port) {
    // For any other address family the zeroed buffer leaves ip empty, and port keeps the caller's
    // value.
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (addr.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size());
        port = ntohs(v4->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &v6->sin6_addr, text.data(), text.size());
        port = ntohs(v6->sin6_port);
    }
    ip = text.data();
}

// The connection as the library reads and writes it, buffered, with every read before the
// headers are complete bounded by the request's header deadline. Once that deadline has passed
// every read and write fails, so the library gives up on the request without answering it.
class DeadlineStream : public httplib::Stream {
  public:
    DeadlineStream(socket_t sock, std::chrono::milliseconds read_timeout,
                   std::chrono::milliseconds write_timeout)
        : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

    // Arming does not clear expired_: a stream that has expired once stays so, and its connection
    // has to be dropped.
    void arm(Clock::time_point deadline) { deadline_ = deadline; }
    // Bytes of a pipelined next request already read from the socket.
    bool buffered() const { return begin_ < end_; }
    void disarm() { deadline_.reset(); }
    bool expired() const { return expired_; }

    bool is_readable() const override {
        // Buffered bytes have already left the socket, so polling first could wait although a read
        // would succeed at once.
        return begin_ < end_ || wait_for(sock_, POLLIN, read_wait_ms());
    }
    bool is_writable() const override {
        return !expired_ && wait_for(sock_, POLLOUT, static_cast<int>(write_timeout_.count()));
    }

    ssize_t read(char* ptr, size_t size) override {
        // The socket is read only when the buffer is empty, so a call may return fewer bytes than
        // asked for rather than wait for more.
        if (begin_ == end_ && !fill())
            return -1;
        const std::size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_.data() + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable())
            return -1;
        // Without MSG_NOSIGNAL, sending to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process.
        return ::send(sock_, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            address_of(addr, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            address_of(addr, ip, port);
    }
    socket_t socket() const override { return sock_; }

  private:
    int read_wait_ms() const {
        if (!deadline_)
            return static_cast<int>(read_timeout_.count());
        // Whichever limit ends first counts: with 3 s to the deadline and a read time-out of 5 s,
        // the wait is 3 s.
        return millis_left(*deadline_, read_timeout_);
    }

    bool fill() {
        if (expired_)
            return false;
        if (!wait_for(sock_, POLLIN, read_wait_ms())) {
            // A plain read time-out fails this read alone; only an armed deadline that has passed
            // marks the whole stream.
            expired_ = deadline_ && Clock::now() >= *deadline_;
            return false;
        }
        ssize_t n = 0;
        do {
            n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
        } while (n < 0 && errno == EINTR);
        // 0 means the peer has closed its side. The buffer positions stay equal, so the buffer
        // still counts as empty.
        if (n <= 0)
            return false;
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
        return true;
    }

    socket_t sock_;
    std::chrono::milliseconds read_timeout_;
    std::chrono::milliseconds write_timeout_;
    std::optional<Clock::time_point> deadline_;
    bool expired_ = false;
    std::array<char, 4096> buffer_{};
    // The bytes from begin_ up to end_ are unread. One recv can bring the start of the next
    // request along, so the stream has to live as long as the connection.
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

std::chrono::milliseconds millis(time_t sec, time_t usec) {
    return std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

}  // namespace

bool HeaderDeadlineServer::wait_for_request(socket_t sock) const {
    const auto until = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    // In slices, so that a stopping server is noticed soon.
    constexpr std::chrono::milliseconds kSlice(100);
    while (svr_sock_ != INVALID_SOCKET) {
        // This polls without reading, so the byte stays for the stream, and the header deadline
        // starts only once it is there, not during the idle time.
        if (wait_for(sock, POLLIN, millis_left(until, kSlice)))
            return true;
        if (Clock::now() >= until)
            return false;
    }
    return false;
}

bool HeaderDeadlineServer::process_and_close_socket(socket_t sock) {
    const int yes = 1;
    // Turns off Nagle's algorithm, so that a short answer is not held back until earlier data is
    // acknowledged.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    DeadlineStream stream(sock, millis(read_timeout_sec_, read_timeout_usec_),
                          millis(write_timeout_sec_, write_timeout_usec_));
    bool ok = false;
    // The buffer is asked first: a pipelined request may sit in it whole, and the socket might
    // then have nothing more to wait for.
    for (std::size_t served = 0;
         served < keep_alive_max_count_ && (stream.buffered() || wait_for_request(sock));
         ++served) {
        stream.arm(Clock::now() + header_deadline_);
        bool connection_closed = false;
        // The second argument tells the library to close the connection after this request; with a
        // limit of 5 it is true at served = 4.
        ok = process_request(stream, served + 1 == keep_alive_max_count_, connection_closed,
                             [&stream](httplib::Request&) { stream.disarm(); });
        if (!ok || connection_closed || stream.expired())
            break;
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ok;
}

}  // namespace devserver
