#include "support/frames.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vaskerel::testing {

std::string readBytes(int fd, size_t size, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string data;
  char buffer[65536];
  while (data.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - data.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

std::optional<Frame> readFrame(int fd, std::chrono::milliseconds timeout) {
  const std::string header = readBytes(fd, 5, timeout);
  if (header.size() < 5) return std::nullopt;
  uint32_t length = 0;
  for (int i = 1; i <= 4; ++i)
    length = (length << 8) | static_cast<uint8_t>(header[i]);
  Frame frame{static_cast<uint8_t>(header[0]), readBytes(fd, length, timeout)};
  if (frame.payload.size() < length) return std::nullopt;
  return frame;
}

std::vector<Frame> readWaitingFrames(int fd) {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return parseFrames(data);
}

std::vector<Frame> parseFrames(std::string_view data) {
  std::vector<Frame> frames;
  size_t at = 0;
  while (data.size() - at >= 5) {
    uint32_t length = 0;
    for (size_t i = 1; i <= 4; ++i)
      length = (length << 8) | static_cast<uint8_t>(data[at + i]);
    if (data.size() - at - 5 < length) break;
    frames.push_back(
        Frame{static_cast<uint8_t>(data[at]), std::string(data.substr(at + 5, length))});
    at += 5 + length;
  }
  return frames;
}

std::optional<Event> readUntilEvent(int fd, const std::string& name,
                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = readFrame(fd, left);
    if (!frame) return std::nullopt;
    if (frame->isJSON()) {
      Event event = frame->json();
      if (event.value("event", "") == name) return event;
    }
  }
}

TestParent::TestParent() : socketPath_(folder() + "/helper.sock") {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 4) != 0) {
    throw std::runtime_error("cannot listen on " + socketPath_);
  }
}

TestParent::~TestParent() {
  closeConnection();
  ::close(listener_);
}

int TestParent::accept(std::chrono::milliseconds timeout) {
  pollfd p{listener_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
  connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return connection_;
}

void TestParent::closeConnection() {
  if (connection_ >= 0) ::close(connection_);
  connection_ = -1;
}

}  // namespace vaskerel::testing
