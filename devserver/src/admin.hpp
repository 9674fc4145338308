#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http_util.hpp"

namespace devserver {

// One injected fault: the next `times` requests whose path starts with `path_prefix`
// (and whose method matches, when given) wait `delay_ms`, then get `status` and `body`,
// or lose their connection when `drop` is set. A rule with neither only delays.
struct FaultRule {
    std::string path_prefix;
    std::optional<std::string> method;
    std::optional<int> status;
    std::string body;
    int delay_ms = 0;
    bool drop = false;
    int times = 1;
};

// Reads a rule from its JSON form; every key but "path_prefix" is optional.
HttpResult<FaultRule> parse_fault_rule(const nlohmann::json& body);

class FaultTable {
  public:
    void add(FaultRule rule);
    void clear();
    // The first rule that matches, with one of its uses consumed.
    std::optional<FaultRule> take(const std::string& method, const std::string& path);
    // Sleeps for a rule's delay; returns early once shutdown() was called.
    void delay(std::chrono::milliseconds how_long);
    void shutdown();

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool shutting_down_ = false;
    std::vector<FaultRule> rules_;
};

// Request counts per endpoint ("POST /rest/v1/time_blocks"), plus named event counts.
class RequestStats {
  public:
    void count_request(const std::string& method, const std::string& path);
    void count_event(const std::string& name);
    nlohmann::json snapshot();

  private:
    std::mutex mutex_;
    std::map<std::string, std::int64_t> requests_;
    std::map<std::string, std::int64_t> events_;
};

// The endpoint a path belongs to: object paths and ids are folded into "*".
std::string endpoint_key(const std::string& method, const std::string& path);

// Cuts the TCP connection a request arrived on, so that the client sees it fail
// without an answer. False when the socket could not be found.
bool drop_connection(const httplib::Request& req);

// Constant-time comparison of an offered admin token with the configured one.
bool admin_token_matches(const std::string& offered, const std::string& expected);

}  // namespace devserver
