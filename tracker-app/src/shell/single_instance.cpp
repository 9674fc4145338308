/*
 * Decides by a file lock whether this process is the instance, and carries deep links from later
 * processes to it over a local socket. A later process connects, sends one encoded message and
 * waits for a one-byte answer; the instance collects the bytes, decodes them, answers and passes
 * the URLs to its receiver. The outcome of the claim is kept in one mutex-guarded global, so
 * forwarding and serving agree on it. The lock must be held before listening, because listening
 * removes whatever socket file is there.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QString>
#include <QTimer>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "local/file_util.hpp"
#include "shell/deep_links.hpp"
#include "tracker_core/logging.hpp"
#include "tracker_core/unique_fd.hpp"

namespace app_lib::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tracker_core::err;

// How long a connected process has to deliver its message.
constexpr auto kReadLimit = 5s;
// How long a second process waits for the instance (which may still be starting).
constexpr auto kForwardPatience = 10s;

auto deep_links_log() {
    return tracker_core::logger("app_lib::shell::deep_links");
}

std::string os_error(int code) {
    return std::error_code(code, std::system_category()).message();
}

// Whether the process at the other end of a local socket runs as this user.
bool peer_is_this_user(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The kernel supplies these credentials, not the peer's message. A failed lookup counts as
    // another user.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == ::geteuid();
}

// A directory (not a link) of this user that nobody else can read, write or enter.
bool is_private_dir(const fs::path& dir) {
    struct stat info {};
    // lstat examines a link itself instead of its target, so a link to a private directory is
    // refused too.
    if (::lstat(dir.c_str(), &info) != 0)
        return false;
    // The mask 077 covers all group and other bits: mode 0700 passes, while 0750 leaves 050 and is
    // refused.
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

std::string uid_text() {
    return std::to_string(::geteuid());
}

// The process's claim on being the instance: the locked file stays open until it ends.
struct InstanceClaim {
    std::mutex mutex;
    // Set before the attempt, so a failed claim is final as well and is not retried.
    bool tried = false;
    // Holds a descriptor only when this process is the instance; a negative one means the claim
    // failed or was not yet made.
    tracker_core::UniqueFd lock;
    // Filled in when another process holds the lock too, since that is where the links are sent.
    fs::path socket;
    std::string error;  // why this process is not the instance
};

// Static storage keeps the lock descriptor open after the claiming function returns; closing it
// would release the lock.
InstanceClaim INSTANCE;

enum class LockState { Ours, Held };

tracker_core::Result<LockState, std::string> take_lock(const fs::path& path,
                                                       tracker_core::UniqueFd& holder) {
    // The lock belongs to the open file, so the kernel drops it when the process ends, even by a
    // crash, and a leftover lock file does no harm. O_CLOEXEC keeps a program started from here
    // from inheriting the descriptor and holding the lock on.
    tracker_core::UniqueFd fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0)
        return err("could not open " + path.string() + " (" + os_error(errno) + ")");
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // With LOCK_NB this is the normal answer when another process has the lock, so it is a
        // state and not an error. `holder` stays untouched and the local descriptor closes on
        // return.
        if (errno == EWOULDBLOCK)
            return LockState::Held;
        return err("could not lock " + path.string() + " (" + os_error(errno) + ")");
    }
    holder = std::move(fd);
    return LockState::Ours;
}

// Tries once per process to become the instance; the caller holds INSTANCE.mutex.
tracker_core::Result<LockState, std::string> claim_locked() {
    INSTANCE.tried = true;
    auto dir = instance_dir();
    if (!dir) {
        INSTANCE.error = dir.error();
        return err(dir.error());
    }
    auto state = take_lock(lock_path(*dir), INSTANCE.lock);
    if (!state) {
        INSTANCE.error = state.error();
        return state;
    }
    INSTANCE.socket = socket_path(*dir);
    if (*state == LockState::Held)
        INSTANCE.error = "another instance is running";
    return state;
}

tracker_core::Status<std::string> send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that
        // would end the process. A send may accept only part of the bytes, so the loop goes on
        // with the rest.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return err("could not send to the running instance (" + os_error(errno) + ")");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return tracker_core::ok_unit;
}

tracker_core::Result<tracker_core::UniqueFd, std::string> connect_within(
    const fs::path& socket, std::chrono::milliseconds patience) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    // `>=` leaves room for the terminating zero that the copy below includes: with the 108 bytes
    // Linux has here, a path of 107 fits and one of 108 is refused.
    if (path.size() >= sizeof address.sun_path)
        return err("the socket path " + path + " is too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        // Each attempt gets a fresh socket, as one whose connect failed cannot portably be reused;
        // the failed one closes at the end of the round.
        tracker_core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0)
            return err("could not create a socket (" + os_error(errno) + ")");
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return fd;
        const int code = errno;
        // The instance takes its lock before it listens, so in between the socket file may be
        // absent (ENOENT) or be an ended instance's with nobody listening (ECONNREFUSED). Other
        // errors end the wait at once.
        const bool not_yet = code == ENOENT || code == ECONNREFUSED || code == EAGAIN;
        // The deadline is tested after an attempt, so even a patience of zero tries once.
        if (!not_yet || std::chrono::steady_clock::now() >= deadline)
            return err("could not reach the running instance (" + os_error(code) + ")");
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace

tracker_core::Result<fs::path, std::string> instance_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && fs::path(runtime).is_absolute() && is_private_dir(runtime))
        return fs::path(runtime);
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec) / ("com.quorvel.app-" + uid_text());
    if (ec)
        return err("no temporary folder (" + ec.message() + ")");
    // An existing path is accepted here whatever it is; the check that follows refuses a file, a
    // link, another user's directory or one with open permissions.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return err("could not create " + dir.string() + " (" + os_error(errno) + ")");
    if (!is_private_dir(dir))
        return err(dir.string() + " is not a private folder of this user");
    return dir;
}

fs::path socket_path(const fs::path& dir) {
    // Every process of the user must derive the same names, or they would not find each other:
    // user id 1000 gives com.quorvel.app.1000, and the lock adds ".lock".
    return dir / ("com.quorvel.app." + uid_text());
}

fs::path lock_path(const fs::path& dir) {
    return dir / ("com.quorvel.app." + uid_text() + ".lock");
}

std::optional<int> forward_to_running_instance(int argc, char** argv) {
    fs::path socket;
    {
        // The mutex covers only the claim and the copy of the path; it is released before the
        // sending, which can block for seconds.
        std::lock_guard lock(INSTANCE.mutex);
        if (INSTANCE.tried)
            return std::nullopt;
        auto state = claim_locked();
        if (!state) {
            // Without the lock the application still runs, only without forwarding.
            deep_links_log()->error("single instance unavailable: {}", state.error());
            return std::nullopt;
        }
        if (*state == LockState::Ours)
            return std::nullopt;
        socket = INSTANCE.socket;
    }
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    std::vector<std::string> urls = app_urls(arguments);
    if (urls.size() > kMaxUrlsPerMessage) {
        deep_links_log()->warn("only the first {} deep links are handed over", kMaxUrlsPerMessage);
        urls.resize(kMaxUrlsPerMessage);
    }
    if (urls.empty()) {
        deep_links_log()->info("the application is already running");
        // An empty message asks the running instance to bring its popover forward.
        if (auto sent = send_to_instance(socket, urls, kForwardPatience); !sent)
            deep_links_log()->warn("could not ask the running instance to show its popover: {}",
                                   sent.error());
        // Without links nothing is lost when the request fails, so that is only logged and the
        // exit code stays 0; an undelivered link below gives 1.
        return 0;
    }
    if (auto sent = send_to_instance(socket, urls, kForwardPatience); !sent) {
        deep_links_log()->error("could not hand the deep link to the running instance: {}",
                                sent.error());
        return 1;
    }
    deep_links_log()->info("deep link handed to the running instance");
    return 0;
}

tracker_core::Result<fs::path, std::string> claimed_socket_path() {
    std::lock_guard lock(INSTANCE.mutex);
    if (!INSTANCE.tried)
        static_cast<void>(claim_locked());
    if (INSTANCE.lock.get() < 0)
        return err(INSTANCE.error);
    return INSTANCE.socket;
}

tracker_core::Status<std::string> send_to_instance(const fs::path& socket,
                                                   const std::vector<std::string>& urls,
                                                   std::chrono::milliseconds patience) {
    const auto started = std::chrono::steady_clock::now();
    QUORVEL_TRY(fd, connect_within(socket, patience));
    // Checked before anything is written, so the URLs do not reach a process of another user.
    if (!peer_is_this_user(fd.get()))
        return err("the instance socket " + socket.string() + " is served by another user");
    if (auto sent = send_all(fd.get(), encode_message(urls)); !sent)
        return sent;
    const auto spent = std::chrono::steady_clock::now() - started;
    // The answer gets what connecting left of the patience, but at least 2 s: of 10 s, 3 s spent
    // leaves 7 s, while 9.5 s spent leaves 0.5 s, which is raised to 2 s.
    const auto left = std::max<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(patience - spent), 2s);
    pollfd wanted{fd.get(), POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
    } while (ready < 0 && errno == EINTR);
    char answer = 0;
    // A connection closed without an answer also makes poll return ready; recv then yields 0 and
    // the hand-over counts as failed.
    if (ready <= 0 || ::recv(fd.get(), &answer, 1, 0) != 1 || answer != kMessageTaken)
        return err(std::string("the running instance did not take the deep link"));
    return tracker_core::ok_unit;
}

InstanceServer::InstanceServer(Receiver receiver, QObject* parent)
    : QObject(parent), server_(new QLocalServer(this)), receiver_(std::move(receiver)) {
    connect(server_, &QLocalServer::newConnection, this, &InstanceServer::accept_pending);
}

tracker_core::Status<std::string> InstanceServer::listen(const fs::path& socket) {
    const QString name = QString::fromStdString(socket.string());
    // Only the lock holder gets here, so a socket file still there is an ended instance's.
    QLocalServer::removeServer(name);
    // The access option takes effect when the socket is created, so it has to be set before
    // listen().
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name)) {
        return err("could not listen on " + socket.string() + " (" +
                   server_->errorString().toStdString() + ")");
    }
    return tracker_core::ok_unit;
}

void InstanceServer::accept_pending() {
    // Takes connections until none is pending, as several may be waiting by the time the signal is
    // handled.
    while (QLocalSocket* connection = server_->nextPendingConnection())
        serve(connection);
}

void InstanceServer::serve(QLocalSocket* connection) {
    connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
    if (!peer_is_this_user(static_cast<int>(connection->socketDescriptor()))) {
        deep_links_log()->warn("refused a connection from another user");
        connection->abort();
        connection->deleteLater();
        return;
    }
    struct Progress {
        std::string bytes;
        bool done = false;
    };
    // Shared by the timer and the read handler. Whichever finishes first sets `done`, and the
    // other then does nothing, so a message is answered or dropped once.
    auto progress = std::make_shared<Progress>();
    // With the connection as context object, the timer's call is dropped if the connection is
    // deleted earlier, so the captured pointer is not used after that.
    QTimer::singleShot(kReadLimit, connection, [connection, progress] {
        if (progress->done)
            return;
        progress->done = true;
        deep_links_log()->warn("a deep-link message did not arrive in time");
        connection->abort();
        connection->deleteLater();
    });
    connect(connection, &QLocalSocket::readyRead, this, [this, connection, progress] {
        const QByteArray chunk = connection->readAll();
        if (progress->done)
            return;
        progress->bytes.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
        // A message may arrive in pieces, so all bytes so far are decoded again at each read: an
        // error ends the connection, an incomplete message waits for more, a complete one is
        // answered.
        auto message = decode_message(progress->bytes);
        if (!message) {
            progress->done = true;
            deep_links_log()->warn("refused a deep-link message: {}", message.error());
            connection->abort();
            connection->deleteLater();
            return;
        }
        if (!message->complete)
            return;
        progress->done = true;
        // The answer goes out before the receiver runs, so the sender does not wait for its work;
        // it confirms that the message was taken, not that the links were opened.
        connection->write(&kMessageTaken, 1);
        connection->flush();
        connection->disconnectFromServer();
        receiver_(std::move(message->urls));
    });
}

}  // namespace app_lib::shell
