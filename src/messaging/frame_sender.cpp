#include "messaging/frame_sender.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "messaging/log.h"
#include "platform/own_process.h"
#include "platform/timer.h"
#include "protocol/frames.h"

namespace vaskerel {
namespace {

constexpr size_t kHeaderBytes = AudioFrame::kHeaderBytes;

// Half of the socket's buffer, in the kernel's own accounting (SO_SNDBUF and the queued
// count both include its per-buffer overhead). No limit when it cannot be read.
int64_t audioShareOf(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0 || size <= 0) {
    return std::numeric_limits<int64_t>::max();
  }
  return size / 2;
}

}  // namespace

std::shared_ptr<FrameSender> FrameSender::make(int fd, platform::Queue& mainQueue,
                                               SendFunction send) {
  return std::make_shared<FrameSender>(fd, mainQueue, std::move(send));
}

FrameSender::FrameSender(int fd, platform::Queue& mainQueue, SendFunction send)
    : fd_(fd),
      mainQueue_(mainQueue),
      send_(send ? std::move(send) : SendFunction(::send)),
      audioShare_(audioShareOf(fd)),
      wake_(platform::EventFd::make()),
      queue_(std::string(kHelperIdentifier) + ".send") {}

void FrameSender::setOnDead(std::function<void(const std::string&)> onDead) {
  onDead_ = std::move(onDead);
}

void FrameSender::sendEvent(const Event& event) {
  enqueueEvent(event, false);
}

bool FrameSender::enqueueEvent(const Event& event, bool last) {
  const std::string json = jsonData(event);
  std::vector<uint8_t> bytes(kHeaderBytes);
  bytes.insert(bytes.end(), json.begin(), json.end());
  return enqueue(kFrameJSON, std::move(bytes), false, last);
}

void FrameSender::sendAudio(AudioFrame&& frame) {
  enqueue(kFrameAudio, std::move(frame.bytes_), true);
}

void FrameSender::sendAudio(std::span<const uint8_t> pcm) {
  AudioFrame frame(pcm.size());
  std::copy(pcm.begin(), pcm.end(), frame.payload());
  sendAudio(std::move(frame));
}

void FrameSender::sendAudioPair(AudioFrame&& audio, AudioFrame&& microphone) {
  const auto partner = static_cast<int64_t>(microphone.bytes_.size());
  const auto microphoneBytes = static_cast<int64_t>(microphone.payloadSize());
  if (enqueue(kFrameAudio, std::move(audio.bytes_), true, false, partner)) {
    enqueue(kFrameMicrophone, std::move(microphone.bytes_), true, false, 0, false);
  } else {
    countDroppedAudio(microphoneBytes);
  }
}

void FrameSender::sendLast(const std::function<Event(int64_t droppedAudioBytes)>& last) {
  int64_t dropped;
  {
    std::lock_guard guard(lock_);
    if (dead_ || ended_) return;
    ended_ = true;
    for (auto frame = pending_.begin(); frame != pending_.end();) {
      if (frame->audio && !frame->begun) {
        droppedAudio_ += static_cast<int64_t>(frame->bytes.size() - kHeaderBytes);
        countFinishedLocked(*frame);
        frame = pending_.erase(frame);
      } else {
        ++frame;
      }
    }
    dropped = droppedAudio_;
  }
  wake();  // the queue may be waiting for room for audio that is gone now
  enqueueEvent(last(dropped), true);
}

bool FrameSender::isAlive() const {
  std::lock_guard guard(lock_);
  return !dead_;
}

void FrameSender::countDroppedAudio(int64_t bytes) {
  if (bytes < 1) return;
  std::lock_guard guard(lock_);
  if (!ended_) droppedAudio_ += bytes;
}

int64_t FrameSender::droppedAudioBytes() const {
  std::lock_guard guard(lock_);
  return droppedAudio_;
}

void FrameSender::markDead() {
  {
    std::lock_guard guard(lock_);
    dead_ = true;
  }
  wake();
}

bool FrameSender::enqueue(uint8_t type, std::vector<uint8_t>&& bytes, bool audio, bool last,
                          int64_t alsoRoomFor, bool bounded) {
  // The length field cannot say more; never made.
  if (bytes.size() < kHeaderBytes || bytes.size() - kHeaderBytes > UINT32_MAX) return false;
  const auto length = static_cast<uint32_t>(bytes.size() - kHeaderBytes);
  Frame frame;
  frame.audio = audio;
  frame.bytes = std::move(bytes);
  frame.bytes[0] = type;
  for (size_t byte = 1; byte < kHeaderBytes; ++byte)
    frame.bytes[byte] = static_cast<uint8_t>(length >> (8 * (kHeaderBytes - 1 - byte)));
  const auto frameBytes = static_cast<int64_t>(frame.bytes.size());
  bool handOver = false;
  {
    std::lock_guard guard(lock_);
    if (dead_ || (ended_ && !last)) return false;
    if (audio && bounded && queuedBytes_ + frameBytes + alsoRoomFor > kMaxQueuedBytes) {
      droppedAudio_ += length;
      return false;
    }
    queuedBytes_ += frameBytes;
    ++accepted_;
    if (writing_) {
      pending_.push_back(std::move(frame));
      return true;
    }
    writing_ = true;
    if (audio && !audioFitsLocked()) {
      pending_.push_back(std::move(frame));
      handOver = true;
    } else {
      frame.begun = true;
    }
  }
  if (!handOver) {
    std::string failure;
    const Outcome outcome = write(frame, failure);
    if (outcome == Outcome::failed) fail(failure);
    std::lock_guard guard(lock_);
    handOver = finishLocked(std::move(frame), outcome);
  }
  if (handOver) {
    queue_.async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->drainOnQueue();
    });
  }
  return true;
}

bool FrameSender::audioFitsLocked() const {
  int queued = 0;
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return true;  // not a socket: nothing to keep
  return queued < audioShare_;
}

FrameSender::Outcome FrameSender::write(Frame& frame, std::string& failure) {
  // No SIGPIPE on Linux sockets without MSG_NOSIGNAL.
  while (frame.written < frame.bytes.size()) {
    const ssize_t written = send_(fd_, frame.bytes.data() + frame.written,
                                  frame.bytes.size() - frame.written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written > 0) {
      frame.written += static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Outcome::wouldBlock;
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
  countFinishedLocked(frame);
  if (!pending_.empty()) return true;
  writing_ = false;
  return false;
}

void FrameSender::countFinishedLocked(const Frame& frame) {
  queuedBytes_ -= static_cast<int64_t>(frame.bytes.size());
  ++finished_;
  finishedChanged_.notify_all();
}

void FrameSender::drainOnQueue() {
  for (;;) {
    Frame frame;
    bool dead;
    bool ready;
    {
      std::lock_guard guard(lock_);
      if (pending_.empty()) {  // sendLast() dropped the audio that was waiting for room
        writing_ = false;
        return;
      }
      Frame& head = pending_.front();
      dead = dead_;
      ready = dead || head.begun || !head.audio || audioFitsLocked();
      if (ready) {
        head.begun = true;
        frame = std::move(head);
        pending_.pop_front();
      }
    }
    if (!ready) {
      waitForRoom();
      continue;
    }
    std::string failure;
    const Outcome outcome = dead ? Outcome::written : write(frame, failure);  // skipped
    if (outcome == Outcome::failed) fail(failure);
    {
      std::lock_guard guard(lock_);
      if (!finishLocked(std::move(frame), outcome)) return;
    }
    if (outcome == Outcome::wouldBlock) waitForRoom();
  }
}

void FrameSender::waitForRoom() {
  pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_.fd(), POLLIN, 0}};
  // Without the eventfd, a state change is seen at the next look.
  const int count = wake_ ? 2 : 1;
  const int ready = ::poll(fds, count, wake_ ? -1 : 100);
  if (ready > 0 && count == 2 && (fds[1].revents & POLLIN) != 0) wake_.clear();
}

void FrameSender::wake() {
  wake_.signal();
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
