#pragma once

#include <QObject>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/instance_message.hpp"
#include "tracker_core/result.hpp"

class QLocalServer;
class QLocalSocket;

namespace app_lib::shell {

// One running application per user. The first process takes a lock file and listens on a
// local socket beside it; a later one hands its URLs to it over that socket (in the
// messages of instance_message.hpp) and exits.

// The folder of the socket and the lock: $XDG_RUNTIME_DIR when it is an absolute path to
// a directory of this user that nobody else can enter, else <temp>/com.quorvel.app-<uid>,
// created with mode 0700 (refused when it exists but is another's or open to others).
tracker_core::Result<std::filesystem::path, std::string> instance_dir();
std::filesystem::path socket_path(const std::filesystem::path& dir);
std::filesystem::path lock_path(const std::filesystem::path& dir);

// Run first in `main`, before any Qt object. When another instance of this user runs, hands
// it the com.quorvel.app URLs among the arguments (others are ignored) and returns the exit
// code: 0 once it took them, 1 when it could not be reached. Otherwise this process becomes
// the instance (it holds the lock until it ends) and nothing is returned.
std::optional<int> forward_to_running_instance(int argc, char** argv);

// The socket this process serves as the instance, taking the instance lock first when
// `forward_to_running_instance` did not; an error when another process holds it.
tracker_core::Result<std::filesystem::path, std::string> claimed_socket_path();

// Sends `urls` to the instance listening on `socket`, retrying the connection until
// `patience` has passed (the instance may still be starting), and waits for its answer.
tracker_core::Status<std::string> send_to_instance(const std::filesystem::path& socket,
                                                   const std::vector<std::string>& urls,
                                                   std::chrono::milliseconds patience);

// The listening side, on the main thread: accepts connections from this user's processes
// only, reads one bounded message from each (within a few seconds) and passes its URLs on.
class InstanceServer : public QObject {
    Q_OBJECT

  public:
    using Receiver = std::function<void(std::vector<std::string> urls)>;

    explicit InstanceServer(Receiver receiver, QObject* parent = nullptr);

    // Replaces a socket left at `socket` by an ended instance and listens on it.
    tracker_core::Status<std::string> listen(const std::filesystem::path& socket);

  private:
    void accept_pending();
    void serve(QLocalSocket* connection);

    QLocalServer* server_;
    Receiver receiver_;
};

}  // namespace app_lib::shell
