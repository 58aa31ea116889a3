#include "messaging/frame_sender.h"

#include <sys/socket.h>

#include <cerrno>

#include "app/constants.h"
#include "messaging/log.h"
#include "platform/completion.h"
#include "platform/timer.h"

namespace vaskerel {

std::shared_ptr<FrameSender> FrameSender::make(int fd, platform::Queue& mainQueue,
                                               SendFunction send) {
  return std::make_shared<FrameSender>(fd, mainQueue, std::move(send));
}

FrameSender::FrameSender(int fd, platform::Queue& mainQueue, SendFunction send)
    : fd_(fd),
      mainQueue_(mainQueue),
      send_(send ? std::move(send) : SendFunction([](int f, const void* data, size_t size) {
        // No SIGPIPE on Linux sockets without this flag.
        return ::send(f, data, size, MSG_NOSIGNAL);
      })),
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
  std::vector<uint8_t> frame;
  frame.reserve(payload.size() + 5);
  frame.push_back(type);
  for (int shift = 24; shift >= 0; shift -= 8)
    frame.push_back(static_cast<uint8_t>(length >> shift));
  frame.insert(frame.end(), payload.begin(), payload.end());
  const auto frameBytes = static_cast<int64_t>(frame.size());
  {
    std::lock_guard guard(lock_);
    if (dead_) return;
    if (droppable && queuedBytes_ + frameBytes > kMaxQueuedBytes) {
      droppedAudio_ += length;
      return;
    }
    queuedBytes_ += frameBytes;
  }
  queue_.async([weak = weak_from_this(), frame = std::move(frame)] {
    if (auto self = weak.lock()) self->write(frame);
  });
}

void FrameSender::write(const std::vector<uint8_t>& frame) {
  bool dead;
  {
    std::lock_guard guard(lock_);
    dead = dead_;
  }
  std::string failure;
  if (!dead) {
    size_t offset = 0;
    while (offset < frame.size()) {
      const ssize_t written = send_(fd_, frame.data() + offset, frame.size() - offset);
      if (written > 0) {
        offset += static_cast<size_t>(written);
        continue;
      }
      if (written < 0 && errno == EINTR) continue;
      failure = written == 0 ? "send() wrote nothing" : "send(): " + errnoText(errno);
      break;
    }
  }
  {
    std::lock_guard guard(lock_);
    queuedBytes_ -= static_cast<int64_t>(frame.size());
    if (failure.empty()) return;
    dead_ = true;
  }
  mainQueue_.async([weak = weak_from_this(), failure] {
    auto self = weak.lock();
    if (self && self->onDead_) self->onDead_(failure);
  });
}

bool FrameSender::flush(double timeout) {
  auto done = std::make_shared<platform::Completion>();
  queue_.async([done] { done->signal(); });
  return done->waitFor(platform::seconds(timeout));
}

}  // namespace vaskerel
