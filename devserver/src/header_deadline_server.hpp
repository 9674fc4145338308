#pragma once

#include <httplib.h>

#include <chrono>

namespace devserver {

// An HTTP server that cuts a connection whose request line and headers are not complete within
// `header_deadline` of their first byte, however slowly or steadily the client sends them. The
// library's own time-out applies to each read alone, so a client sending one header line a
// second would hold a worker for as long as it likes; enough of them would hold every worker.
// Bodies and answers keep the per-read and per-write time-outs.
class HeaderDeadlineServer : public httplib::Server {
  public:
    explicit HeaderDeadlineServer(std::chrono::milliseconds header_deadline)
        : header_deadline_(header_deadline) {}

  private:
    // Serves one accepted connection: its kept-alive requests one after another, each read
    // through a stream that enforces the deadline until its headers are in.
    bool process_and_close_socket(socket_t sock) override;
    // Waits for the next request's first byte for the keep-alive time-out, or until the
    // server stops.
    bool wait_for_request(socket_t sock) const;

    std::chrono::milliseconds header_deadline_;
};

}  // namespace devserver
