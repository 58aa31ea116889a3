// The only writer on the parent's socket. Frames (a type byte, a 32-bit big-endian
// payload length, the payload) are accepted from any thread and written one at a time,
// in the order they were accepted, and no caller ever waits for the socket. A frame
// that finds the sender idle is written at once by its caller, as far as the socket
// takes it without waiting; the rest, and every frame accepted meanwhile, goes to the
// sender's own serial queue, which waits for the socket to take it. (A thread hop per
// 100 ms audio frame costs more than the write itself.)
//
// Audio never fills more than half of the socket's buffer: the other half is kept for
// events, so that the last event of a run reaches the socket even from a parent that
// stopped reading. Audio waits in the program instead; beyond 4 MiB of backlog it is
// dropped and counted. Events are never dropped. sendLast() ends the stream: audio still
// waiting in the program is dropped and counted, and the last event goes out behind the
// events already accepted. The first failed write kills the stream and reports once, on
// the main queue.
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
#include "platform/event_fd.h"
#include "platform/queue.h"

namespace vaskerel {

// An audio frame as it goes out, with room for its header before the payload: the samples
// are written where they stay until the socket takes them, and the sender writes the header
// in place.
class AudioFrame {
 public:
  static constexpr size_t kHeaderBytes = 5;

  explicit AudioFrame(size_t payloadBytes = 0) : bytes_(kHeaderBytes + payloadBytes) {}

  uint8_t* payload() { return bytes_.data() + kHeaderBytes; }
  size_t payloadSize() const { return bytes_.size() - kHeaderBytes; }
  // Keeps the first `payloadBytes` of the payload (the short last frame of a capture).
  void shorten(size_t payloadBytes) {
    if (payloadBytes < payloadSize()) bytes_.resize(kHeaderBytes + payloadBytes);
  }

 private:
  friend class FrameSender;
  std::vector<uint8_t> bytes_;
};

class FrameSender : public std::enable_shared_from_this<FrameSender> {
 public:
  // send(2): writes `size` bytes at most, returns the count or -1 with errno set. Always
  // called with MSG_NOSIGNAL | MSG_DONTWAIT; the sender waits for room itself.
  using SendFunction = std::function<ssize_t(int fd, const void* data, size_t size, int flags)>;

  static constexpr int64_t kMaxQueuedBytes = 4'194'304;

  // `fd` is a connected stream socket that the caller owns and closes; its buffer size is
  // read here, so set it before.
  static std::shared_ptr<FrameSender> make(int fd, platform::Queue& mainQueue,
                                           SendFunction send = {});

  // Called once, on the main queue, with the failure text of the first failed write.
  // Set it before sending anything.
  void setOnDead(std::function<void(const std::string&)> onDead);

  void sendEvent(const Event& event);  // never dropped
  // Dropped beyond the bound. The frame's bytes go to the socket as they are, header added.
  void sendAudio(AudioFrame&& frame);
  void sendAudio(std::span<const uint8_t> pcm);  // copied into a frame
  // An `A` frame and the microphone's `M` frame of the same time, one after the other:
  // both are sent, or both dropped.
  void sendAudioPair(AudioFrame&& audio, AudioFrame&& microphone);
  // The final frame: drops the audio that waits in the program and has not begun to be
  // written, counts it, and sends the event that `last` makes of the whole count of
  // dropped audio bytes. Whatever is sent afterwards is discarded, uncounted.
  void sendLast(const std::function<Event(int64_t droppedAudioBytes)>& last);
  // Audio dropped before it reached the sender, counted with the sender's own; ignored
  // once the last frame was accepted.
  void countDroppedAudio(int64_t bytes);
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
    bool audio = false;
    // Its writing has begun (or was decided on): it is finished before anything else
    // and never dropped.
    bool begun = false;
    size_t written = 0;
  };
  enum class Outcome { written, wouldBlock, failed };

  // `bytes` is the frame with room for its header, which is written here. Audio is dropped
  // (false) when it and `alsoRoomFor` bytes more would pass the bound, unless not `bounded`.
  bool enqueue(uint8_t type, std::vector<uint8_t>&& bytes, bool audio, bool last = false,
               int64_t alsoRoomFor = 0, bool bounded = true);
  bool enqueueEvent(const Event& event, bool last);
  // Under `lock_`: whether audio may be written now (the socket holds less than its share).
  bool audioFitsLocked() const;
  // Writes the rest of `frame` without waiting; on failure `failure` holds the text.
  Outcome write(Frame& frame, std::string& failure);
  // Under `lock_`, after a write of `frame`: counts it as done, or puts it back at the
  // head of pending_. True when the queue must continue with pending_ (the writer's role
  // passes to it).
  bool finishLocked(Frame&& frame, Outcome outcome);
  void countFinishedLocked(const Frame& frame);
  void drainOnQueue();                    // holds the writer's role until pending_ is empty
  void waitForRoom();                     // until the socket takes more, or wake()
  void wake();                            // ends a waitForRoom() that is under way or next
  void fail(const std::string& failure);  // kills the stream; reports the first failure

  const int fd_;
  platform::Queue& mainQueue_;
  const SendFunction send_;
  const int64_t audioShare_;      // bytes the socket may hold when an audio frame begins
  const platform::EventFd wake_;  // ends waitForRoom()
  std::function<void(const std::string&)> onDead_;
  mutable std::mutex lock_;  // guards the fields below
  std::condition_variable finishedChanged_;
  int64_t queuedBytes_ = 0;  // accepted, not yet written or skipped
  bool dead_ = false;
  bool ended_ = false;  // the last frame was accepted
  int64_t droppedAudio_ = 0;
  bool writing_ = false;       // a caller or the queue is writing; others append to pending_
  std::deque<Frame> pending_;  // waiting for the queue, in order
  uint64_t accepted_ = 0;      // frames accepted, and those written or skipped since
  uint64_t finished_ = 0;
  platform::SerialQueue queue_;  // last: its thread ends before the fields above go
};

}  // namespace vaskerel
