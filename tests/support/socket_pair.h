// A connected pair of Unix stream sockets: the helper's end and the parent's.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vaskerel::testing {

class SocketPair {
 public:
  SocketPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) {
      throw std::runtime_error("socketpair failed");
    }
  }
  ~SocketPair() {
    closeHelper();
    closeParent();
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  int helper() const { return fds_[0]; }
  int parent() const { return fds_[1]; }
  // The helper's end goes to an owner that closes it.
  int releaseHelper() { return std::exchange(fds_[0], -1); }
  void closeHelper() { close(fds_[0]); }
  void closeParent() { close(fds_[1]); }

 private:
  static void close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

}  // namespace vaskerel::testing
