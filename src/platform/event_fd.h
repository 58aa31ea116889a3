// A Linux eventfd by which one thread wakes another that polls or watches it. Neither
// call ever blocks, so the real-time IO path may signal.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "platform/unique_fd.h"

namespace vaskerel::platform {

class EventFd {
 public:
  EventFd() = default;  // none: signal() and clear() do nothing, fd() is -1
  // A non-blocking eventfd, or none when the system has no descriptor to give.
  static EventFd make() { return EventFd(UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))); }

  int fd() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }

  // Makes the descriptor readable. A full counter (never in practice) already reads as a
  // wake, so a failed write loses nothing.
  void signal() const {
    if (!fd_) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(fd_.get(), &one, sizeof one);
  }
  // Reads the descriptor empty again.
  void clear() const {
    if (!fd_) return;
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t ignored = ::read(fd_.get(), &count, sizeof count);
  }

 private:
  explicit EventFd(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

}  // namespace vaskerel::platform
