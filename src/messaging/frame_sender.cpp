#include "messaging/frame_sender.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "app/constants.h"
#include "messaging/log.h"
#include "platform/timer.h"

namespace vaskerel {

std::shared_ptr<FrameSender> FrameSender::make(int fd, platform::Queue& mainQueue,
                                               SendFunction send) {
  return std::make_shared<FrameSender>(fd, mainQueue, std::move(send));
}

FrameSender::FrameSender(int fd, platform::Queue& mainQueue, SendFunction send)
    : fd_(fd),
      mainQueue_(mainQueue),
      send_(send ? std::move(send) : SendFunction(::send)),
      queue_(std::string(kHelperIdentifier) + ".audio.send") {}

FrameSender::~FrameSender() = default;

void FrameSender::setOnDead(std::function<void(const std::string&)> onDead) {
  onDead_ = std::move(onDead);
}

void FrameSender::sendEvent(const Event& event) {
  const std::string json = jsonData(event);
  enqueue(kFrameJSON, {reinterpret_cast<const uint8_t*>(json.data()), json.size()}, false);
}

void FrameSender::sendAudio(std::span<const uint8_t> pcm) {
  enqueue(kFrameAudio, pcm, true);
}

bool FrameSender::isAlive() const {
  std::lock_guard guard(lock_);
  return !dead_;
}

int64_t FrameSender::droppedAudioBytes() const {
  std::lock_guard guard(lock_);
  return droppedAudio_;
}

void FrameSender::markDead() {
  std::lock_guard guard(lock_);
  dead_ = true;
}

void FrameSender::enqueue(uint8_t type, std::span<const uint8_t> payload, bool droppable) {
  if (payload.size() > UINT32_MAX) return;  // the length field cannot say it; never produced
  const auto length = static_cast<uint32_t>(payload.size());
  Frame frame;
  frame.bytes.reserve(payload.size() + 5);
  frame.bytes.push_back(type);
  for (int shift = 24; shift >= 0; shift -= 8)
    frame.bytes.push_back(static_cast<uint8_t>(length >> shift));
  frame.bytes.insert(frame.bytes.end(), payload.begin(), payload.end());
  const auto frameBytes = static_cast<int64_t>(frame.bytes.size());
  {
    std::lock_guard guard(lock_);
    if (dead_) return;
    if (droppable && queuedBytes_ + frameBytes > kMaxQueuedBytes) {
      droppedAudio_ += length;
      return;
    }
    queuedBytes_ += frameBytes;
    ++accepted_;
    if (writing_) {
      pending_.push_back(std::move(frame));
      return;
    }
    writing_ = true;
  }
  std::string failure;
  const Outcome outcome = write(frame, false, failure);
  if (outcome == Outcome::failed) fail(failure);
  bool handOver;
  {
    std::lock_guard guard(lock_);
    handOver = finishLocked(std::move(frame), outcome);
  }
  if (handOver) {
    queue_.async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->drainOnQueue();
    });
  }
}

FrameSender::Outcome FrameSender::write(Frame& frame, bool wait, std::string& failure) {
  // No SIGPIPE on Linux sockets without MSG_NOSIGNAL.
  const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
  while (frame.written < frame.bytes.size()) {
    const ssize_t written =
        send_(fd_, frame.bytes.data() + frame.written, frame.bytes.size() - frame.written, flags);
    if (written > 0) {
      frame.written += static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Outcome::wouldBlock;
    }
    failure = written == 0 ? "send() wrote nothing" : "send(): " + errnoText(errno);
    return Outcome::failed;
  }
  return Outcome::written;
}

bool FrameSender::finishLocked(Frame&& frame, Outcome outcome) {
  if (outcome == Outcome::wouldBlock) {
    pending_.push_front(std::move(frame));  // before anything accepted since
    return true;
  }
  queuedBytes_ -= static_cast<int64_t>(frame.bytes.size());
  ++finished_;
  finishedChanged_.notify_all();
  if (!pending_.empty()) return true;
  writing_ = false;
  return false;
}

void FrameSender::drainOnQueue() {
  bool more = true;
  while (more) {
    Frame frame;
    bool dead;
    {
      std::lock_guard guard(lock_);
      frame = std::move(pending_.front());
      pending_.pop_front();
      dead = dead_;
    }
    std::string failure;
    const Outcome outcome = dead ? Outcome::written : write(frame, true, failure);  // skipped
    if (outcome == Outcome::failed) fail(failure);
    std::lock_guard guard(lock_);
    more = finishLocked(std::move(frame), outcome);
  }
}

// Before the frame counts as finished, so that a flush that sees it has the report
// already on its way to the main queue.
void FrameSender::fail(const std::string& failure) {
  {
    std::lock_guard guard(lock_);
    if (std::exchange(dead_, true)) return;  // killed already: no report
  }
  mainQueue_.async([weak = weak_from_this(), failure] {
    auto self = weak.lock();
    if (self && self->onDead_) self->onDead_(failure);
  });
}

bool FrameSender::flush(double timeout) {
  std::unique_lock guard(lock_);
  const uint64_t target = accepted_;
  return finishedChanged_.wait_for(guard, platform::seconds(timeout),
                                   [&] { return finished_ >= target; });
}

}  // namespace vaskerel
