// The only writer on the parent's socket. Frames (a type byte, a 32-bit big-endian
// payload length, the payload) are accepted from any thread and written one at a time,
// in the order they were accepted, and no caller ever waits for the socket. A frame
// that finds the sender idle is written at once by its caller, as far as the socket
// takes it without waiting; the rest, and every frame accepted meanwhile, goes to the
// sender's own serial queue, which writes blocking. (A thread hop per 100 ms audio
// frame costs more than the write itself.) Audio beyond 4 MiB of backlog is dropped
// and counted; events are never dropped. The first failed write kills the stream and
// reports once, on the main queue.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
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
  // send(2): writes `size` bytes at most, returns the count or -1 with errno set.
  // `flags` holds MSG_NOSIGNAL, and MSG_DONTWAIT for a caller's own attempt.
  using SendFunction = std::function<ssize_t(int fd, const void* data, size_t size, int flags)>;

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
  struct Frame {
    std::vector<uint8_t> bytes;
    size_t written = 0;
  };
  enum class Outcome { written, wouldBlock, failed };

  void enqueue(uint8_t type, std::span<const uint8_t> payload, bool droppable);
  // Writes the rest of `frame`; on failure `failure` holds the text.
  Outcome write(Frame& frame, bool wait, std::string& failure);
  // Under `lock_`, after a write of `frame`: counts it as done, or puts it back at the
  // head of pending_. True when the queue must go on with pending_ (the writer's role
  // passes to it).
  bool finishLocked(Frame&& frame, Outcome outcome);
  void drainOnQueue();                    // holds the writer's role until pending_ is empty
  void fail(const std::string& failure);  // kills the stream; reports the first failure

  const int fd_;
  platform::Queue& mainQueue_;
  const SendFunction send_;
  std::function<void(const std::string&)> onDead_;
  mutable std::mutex lock_;  // guards the fields below
  std::condition_variable finishedChanged_;
  int64_t queuedBytes_ = 0;  // accepted, not yet written or skipped
  bool dead_ = false;
  int64_t droppedAudio_ = 0;
  bool writing_ = false;       // a caller or the queue is writing; others append to pending_
  std::deque<Frame> pending_;  // waiting for the queue, in order
  uint64_t accepted_ = 0;      // frames accepted, and those written or skipped since
  uint64_t finished_ = 0;
  platform::SerialQueue queue_;  // last: its thread ends before the fields above go
};

}  // namespace vaskerel
