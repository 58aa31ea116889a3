#include "messaging/socket_connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "messaging/log.h"

namespace vaskerel {
namespace {

constexpr size_t kMaxPathBytes = 103;
// The kernel doubles it for its own overhead and caps it at net.core.wmem_max. Half of
// the buffer is room for audio that the parent has not read yet, the other half is kept
// for events (FrameSender).
constexpr int kSendBufferBytes = 256 * 1024;

HelperError socketError(int status, std::string message) {
  return HelperError{"socket", status, std::move(message)};
}

}  // namespace

Expected<platform::UniqueFd> connectUnixSocket(const std::string& path) {
  if (path.empty() || path.size() > kMaxPathBytes) {
    return socketError(0,
                       "socket path must be 1\u2026103 bytes, got " + std::to_string(path.size()));
  }
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    const int error = errno;
    return socketError(error, "socket(): " + errnoText(error));
  }
  // A smaller buffer only means less room; the failure changes nothing else.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // A signal ends a Unix-domain connect only before the connection is made (while it
  // waits for room in the listener's backlog), and Linux then leaves the socket
  // unconnected: unlike TCP, where the attempt continues and a second connect fails with
  // EALREADY, connecting again is the way to finish it. Waiting for POLLOUT would not do:
  // an unconnected socket reports it at once, with SO_ERROR 0.
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    return socketError(error, "connect(" + path + "): " + errnoText(error));
  }
  // Audio of other applications goes only to a parent of our own user.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    const int error = errno;
    return socketError(error, "connect(" + path + "): " + errnoText(error));
  }
  const uid_t own = ::geteuid();
  if (peer.uid != own) {
    return socketError(EACCES, "connect(" + path + "): peer is owned by uid " +
                                   std::to_string(peer.uid) + ", not " + std::to_string(own));
  }
  return fd;
}

PeerWatcher::PeerWatcher(int fd, platform::Queue& mainQueue,
                         std::function<void(const std::string&)> onClose)
    : source_(std::make_unique<platform::ReadSource>(mainQueue, fd, [fd, onClose] {
        // Read everything that is there: readiness is reported once per arrival.
        std::array<char, 1024> buffer{};
        for (;;) {
          const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (n > 0 || (n < 0 && errno == EINTR)) continue;
          if (n == 0) {
            onClose("peer_closed");
          } else if (errno != EAGAIN) {
            onClose("recv failed: " + errnoText(errno));
          }
          return;
        }
      })) {}

Expected<std::unique_ptr<PeerWatcher>> PeerWatcher::make(
    int fd, platform::Queue& mainQueue, std::function<void(const std::string&)> onClose) {
  auto watcher = std::make_unique<PeerWatcher>(fd, mainQueue, std::move(onClose));
  if (auto failed = watcher->source_->setupError()) {
    return socketError(failed->error, std::string("cannot watch the socket: ") + failed->call +
                                          ": " + errnoText(failed->error));
  }
  return watcher;
}

void PeerWatcher::cancel() {
  if (source_) source_->cancel();
  source_.reset();
}

}  // namespace vaskerel
