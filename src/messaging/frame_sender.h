// The only writer on the parent's socket. Frames (a type byte, a 32-bit big-endian
// payload length, the payload) are queued by any thread and written one at a time, in
// the order they were accepted, on the sender's own serial queue, so that no caller
// ever waits for the socket. Audio beyond 4 MiB of backlog is dropped and counted;
// events are never dropped. The first failed write kills the stream and reports once,
// on the main queue.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "messaging/event.h"
#include "platform/queue.h"

namespace vaskerel {

class FrameSender : public std::enable_shared_from_this<FrameSender> {
 public:
  // Writes `size` bytes at most, like send(2): returns the count or -1 with errno set.
  using SendFunction = std::function<ssize_t(int fd, const void* data, size_t size)>;

  static constexpr int64_t kMaxQueuedBytes = 4'194'304;

  // `fd` is a connected, blocking stream socket that the caller owns and closes.
  static std::shared_ptr<FrameSender> make(int fd, platform::Queue& mainQueue,
                                           SendFunction send = {});
  ~FrameSender();

  // Called once, on the main queue, with the failure text of the first failed write.
  // Set it before sending anything.
  void setOnDead(std::function<void(const std::string&)> onDead);

  void sendEvent(const Event& event);            // never dropped
  void sendAudio(std::span<const uint8_t> pcm);  // dropped beyond the bound
  bool isAlive() const;
  int64_t droppedAudioBytes() const;
  void markDead();  // nothing more is written; no callback
  // True when every frame accepted before the call has been written or skipped within
  // `timeout` seconds. Never call it on the sender's own queue.
  bool flush(double timeout);

  FrameSender(int fd, platform::Queue& mainQueue, SendFunction send);  // use make()

 private:
  void enqueue(uint8_t type, std::span<const uint8_t> payload, bool droppable);
  void write(const std::vector<uint8_t>& frame);

  const int fd_;
  platform::Queue& mainQueue_;
  const SendFunction send_;
  std::function<void(const std::string&)> onDead_;
  mutable std::mutex lock_;  // guards the three fields below
  int64_t queuedBytes_ = 0;
  bool dead_ = false;
  int64_t droppedAudio_ = 0;
  platform::SerialQueue queue_;  // last: its thread ends before the fields above go
};

}  // namespace vaskerel
