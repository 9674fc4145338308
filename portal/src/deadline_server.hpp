#pragma once

#include <httplib.h>

#include <chrono>

namespace portal {

struct ConnectionLimits {
    // The whole request, request line to the body's last byte, must arrive within this.
    std::chrono::milliseconds request_deadline{10000};
    // And the whole answer must be taken by the client within this once writing starts.
    std::chrono::milliseconds answer_deadline{10000};
    // An idle kept-alive connection is closed after this.
    std::chrono::milliseconds keep_alive{5000};
    std::size_t keep_alive_requests = 1000;
    // Bytes one request may send, request line, headers and body together.
    std::size_t max_request_bytes = 8 * 1024 * 1024 + 64 * 1024;
};

// When the request being served on this thread started (its first byte arrived).
std::chrono::steady_clock::time_point request_started();

// The route template of the request being served on this thread, for its log line; "-" until
// a route names itself.
const char* request_route();
void set_request_route(const char* route);

// Ends the connection once the answer to the request being served is sent (used when the
// request's body is refused unread).
void close_after_request();

// cpp-httplib's server, serving each connection through a stream whose reads and writes stop
// at a deadline for the whole request and the whole answer. The library itself only bounds
// each single read, so a client that sends one byte every few seconds could hold a worker
// for ever.
class DeadlineServer : public httplib::Server {
  public:
    explicit DeadlineServer(ConnectionLimits limits);

  private:
    bool process_and_close_socket(socket_t sock) override;

    ConnectionLimits limits_;
};

}  // namespace portal
