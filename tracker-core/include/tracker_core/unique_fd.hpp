#pragma once

#include <unistd.h>

#include <utility>

namespace tracker_core {

// Owns a file descriptor and closes it when dropped.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { close_held(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            close_held();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    // Closes it now.
    void reset() { *this = UniqueFd(); }
    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }

  private:
    void close_held() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    int fd_;
};

}  // namespace tracker_core
