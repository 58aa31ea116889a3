// Connecting to the parent's Unix-domain socket, and watching for the parent going away.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/expected.h"
#include "platform/queue.h"
#include "platform/sources.h"
#include "platform/unique_fd.h"

namespace vaskerel {

// A connected, blocking stream socket, or the "socket" error. The listening peer must
// run as our own effective user: the stream carries other applications' audio.
Expected<platform::UniqueFd> connectUnixSocket(const std::string& path);

// Reads and discards whatever the parent sends; calls onClose on the main queue when
// the parent closes the socket ("peer_closed") or reading fails ("recv failed: …").
// It may call onClose again until cancel(). Neither reads past nor closes the fd.
class PeerWatcher {
 public:
  // A running watcher, or the "socket" error when the descriptor cannot be watched.
  static Expected<std::unique_ptr<PeerWatcher>> make(
      int fd, platform::Queue& mainQueue, std::function<void(const std::string&)> onClose);
  PeerWatcher(int fd, platform::Queue& mainQueue,
              std::function<void(const std::string&)> onClose);  // use make()
  void cancel();                                                 // on the main queue; idempotent

 private:
  std::unique_ptr<platform::ReadSource> source_;
};

}  // namespace vaskerel
