// Reading the helper's frame stream, as a parent does.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/event.h"
#include "support/temp_dir.h"

namespace vaskerel::testing {

struct Frame {
  uint8_t type = 0;
  std::string payload;

  bool isJSON() const { return type == 'J'; }
  bool isAudio() const { return type == 'A'; }
  Event json() const { return Event::parse(payload); }
};

// Reads one whole frame from `fd`; absent at end of stream, on error, or when none is
// complete within the timeout.
std::optional<Frame> readFrame(int fd,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Reads frames until a JSON event named `name` arrives (returned) or the stream ends.
std::optional<Event> readUntilEvent(int fd, const std::string& name,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The whole frames already waiting on `fd`, without waiting for more. After the
// sender's flush, that is everything it was given.
std::vector<Frame> readWaitingFrames(int fd);

// The whole frames at the start of `data`; an incomplete one at its end is left out.
std::vector<Frame> parseFrames(std::string_view data);

// Reads exactly `size` bytes unless the stream ends or the timeout passes first.
std::string readBytes(int fd, size_t size, std::chrono::milliseconds timeout);

// A parent: a listening Unix socket in a private temporary folder.
class TestParent {
 public:
  TestParent();
  ~TestParent();
  TestParent(const TestParent&) = delete;
  TestParent& operator=(const TestParent&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  const std::string& folder() const { return dir_.path().native(); }
  // Waits for the helper to connect; returns the connected descriptor, owned here.
  int accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void closeConnection();

 private:
  TempDir dir_;
  std::string socketPath_;
  int listener_ = -1;
  int connection_ = -1;
};

}  // namespace vaskerel::testing
