/*
 * Turns JSON into fault rules, hands them out to matching requests, counts traffic and cuts client
 * connections at the socket level. A rule that parse_fault_rule accepts can be stored with
 * FaultTable::add; each later FaultTable::take that matches it spends one use. FaultTable and
 * RequestStats guard their state with a mutex, so request threads can share them. drop_connection
 * works apart from both: it finds the descriptor behind a request by its ports and peer address.
 */
#include "admin.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "auth.hpp"

namespace devserver {
namespace {

HttpError bad_rule(const std::string& what) {
    return {400, "invalid_fault", what};
}

// An absent key gives `fallback`, while a present null or 1.0 is an error. The range is checked on
// 64 bits before narrowing, so 4294967297 is refused instead of wrapping to 1.
HttpResult<int> int_member(const nlohmann::json& body, const char* key, int low, int high,
                           int fallback) {
    if (!body.contains(key))
        return fallback;
    const auto& v = body[key];
    if (!v.is_number_integer() || v.get<std::int64_t>() < low || v.get<std::int64_t>() > high) {
        return tracker_core::err(bad_rule(std::string(key) + " must be an integer from " +
                                          std::to_string(low) + " to " + std::to_string(high)));
    }
    return static_cast<int>(v.get<std::int64_t>());
}

bool is_known_fault_key(const std::string& key) {
    static const std::vector<std::string> keys = {"path_prefix", "method", "status", "body",
                                                  "delay_ms",    "drop",   "times"};
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string upper(std::string s) {
    // std::toupper is undefined for negative values other than EOF, hence the unsigned char
    // parameter.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

struct Endpoint {
    std::string address;
    int port = -1;
};

// Empty when `fd` is not a socket, has no peer although one is asked for, or belongs to another
// address family. Ports come back in host byte order.
std::optional<Endpoint> endpoint_of(int fd, bool peer) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    auto* raw = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? getpeername(fd, raw, &len) : getsockname(fd, raw, &len)) != 0)
        return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        return Endpoint{text, ntohs(in->sin_port)};
    }
    if (addr.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
        return Endpoint{text, ntohs(in6->sin6_port)};
    }
    return std::nullopt;
}

// Closes the socket with a zero linger, so the peer gets a reset, while the descriptor
// number stays taken (by /dev/null) until the server closes it itself: no other thread
// can be handed the same number in between.
bool reset_socket(int fd) {
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Without a replacement descriptor, shutdown ends the connection but leaves the number with
    // the server.
    if (null_fd < 0) {
        shutdown(fd, SHUT_RDWR);
        return true;
    }
    // dup3 closes the socket and puts /dev/null under its number in one atomic step; close
    // followed by open would leave a gap.
    const bool replaced = dup3(null_fd, fd, O_CLOEXEC) == fd;
    close(null_fd);
    if (!replaced)
        shutdown(fd, SHUT_RDWR);
    return true;
}

}  // namespace

HttpResult<FaultRule> parse_fault_rule(const nlohmann::json& body) {
    if (!body.is_object())
        return tracker_core::err(bad_rule("a fault rule is a JSON object"));
    // Unknown keys are refused so that a misspelt one, such as "delay" for "delay_ms", gives an
    // error and not a rule that quietly does less.
    for (const auto& item : body.items()) {
        if (!is_known_fault_key(item.key())) {
            return tracker_core::err(bad_rule("unknown key " + item.key()));
        }
    }
    FaultRule rule;
    // An empty prefix would match every path in FaultTable::take.
    if (!body.contains("path_prefix") || !body["path_prefix"].is_string() ||
        body["path_prefix"].get<std::string>().empty()) {
        return tracker_core::err(bad_rule("path_prefix must be a non-empty path"));
    }
    rule.path_prefix = body["path_prefix"].get<std::string>();
    if (body.contains("method")) {
        if (!body["method"].is_string())
            return tracker_core::err(bad_rule("method must be text"));
        // take compares methods exactly, so "post" has to be stored as "POST".
        rule.method = upper(body["method"].get<std::string>());
    }
    if (body.contains("status")) {
        QUORVEL_TRY(status, int_member(body, "status", 100, 599, 500));
        rule.status = status;
    }
    if (body.contains("body")) {
        if (!body["body"].is_string())
            return tracker_core::err(bad_rule("body must be text"));
        rule.body = body["body"].get<std::string>();
    }
    QUORVEL_TRY(delay, int_member(body, "delay_ms", 0, 120000, 0));
    rule.delay_ms = delay;
    if (body.contains("drop")) {
        if (!body["drop"].is_boolean())
            return tracker_core::err(bad_rule("drop must be a boolean"));
        rule.drop = body["drop"].get<bool>();
    }
    QUORVEL_TRY(times, int_member(body, "times", 1, 1000000, 1));
    rule.times = times;
    return rule;
}

void FaultTable::add(FaultRule rule) {
    std::lock_guard lock(mutex_);
    rules_.push_back(std::move(rule));
}

void FaultTable::clear() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

// The earliest added match wins. Matching and counting down share one lock, so two threads cannot
// both spend the last use.
std::optional<FaultRule> FaultTable::take(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (path.compare(0, it->path_prefix.size(), it->path_prefix) != 0)
            continue;
        if (it->method && *it->method != method)
            continue;
        // Copied before the countdown, since erase destroys the stored rule. With times 2, the
        // first call returns a copy and leaves 1; the second returns a copy and removes the rule.
        FaultRule hit = *it;
        if (--it->times <= 0)
            rules_.erase(it);
        return hit;
    }
    return std::nullopt;
}

void FaultTable::delay(std::chrono::milliseconds how_long) {
    std::unique_lock lock(mutex_);
    // The wait releases the mutex, so other threads can still add and take rules. After shutdown
    // it returns at once.
    wake_.wait_for(lock, how_long, [this] { return shutting_down_; });
}

void FaultTable::shutdown() {
    {
        // Setting the flag under the mutex keeps a waiter from missing the wake-up between testing
        // the flag and falling asleep.
        std::lock_guard lock(mutex_);
        shutting_down_ = true;
    }
    wake_.notify_all();
}

void RequestStats::count_request(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    ++requests_[endpoint_key(method, path)];
}

void RequestStats::count_event(const std::string& name) {
    std::lock_guard lock(mutex_);
    ++events_[name];
}

nlohmann::json RequestStats::snapshot() {
    std::lock_guard lock(mutex_);
    nlohmann::json out = {{"requests", nlohmann::json::object()}};
    for (const auto& [key, n] : requests_)
        out["requests"][key] = n;
    // Both names are reported even at 0; events counted under other names are left out.
    for (const char* name : {"refreshes", "verifications"}) {
        const auto it = events_.find(name);
        out[name] = it == events_.end() ? 0 : it->second;
    }
    return out;
}

std::string endpoint_key(const std::string& method, const std::string& path) {
    static const std::vector<std::string> folded = {
        "/storage/v1/object/tracker-screenshots/", "/storage/v1/object/public/",
        "/storage/v1/object/sign/", "/api/tracker/contracts/", "/__admin/objects/"};
    for (const auto& prefix : folded) {
        if (path.compare(0, prefix.size(), prefix) == 0)
            return method + " " + prefix + "*";
    }
    return method + " " + path;
}

bool drop_connection(const httplib::Request& req) {
    const long max_fd = std::min(sysconf(_SC_OPEN_MAX), 65536L);
    for (int fd = 0; fd < max_fd; ++fd) {
        const auto local = endpoint_of(fd, false);
        if (!local || local->port != req.local_port)
            continue;
        // A listening socket has the same local port but no peer, so it is passed over here.
        const auto peer = endpoint_of(fd, true);
        if (!peer || peer->port != req.remote_port || peer->address != req.remote_addr)
            continue;
        return reset_socket(fd);
    }
    return false;
}

bool admin_token_matches(const std::string& offered, const std::string& expected) {
    const std::string a = token_hash(offered);
    const std::string b = token_hash(expected);
    // sodium_memcmp takes the same time wherever the first difference lies. It reads a.size()
    // bytes from both strings, so token_hash must return the same length for every input.
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace devserver
