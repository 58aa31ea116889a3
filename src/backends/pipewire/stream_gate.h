// The handshake between a stream's process callback, on the data-loop thread, and the
// thread that hands it a block and takes the block away again. The callback touches only
// atomics here; stop() waits, for a bounded time, until no callback is inside the block.
// The gate shares ownership of every block it was handed until a stop succeeds: a callback
// that did not leave in time may still run in one.
#pragma once

#include <spa/buffer/buffer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "audio_objects/audio_system.h"

namespace vaskerel::pipewire {

class StreamGate {
 public:
  // How long a stop waits for a callback to leave the block.
  static constexpr auto kStopDeadline = std::chrono::seconds(2);

  void start(std::shared_ptr<const CaptureCallback> block) {
    block_.store(block.get(), std::memory_order_release);
    blocks_.push_back(std::move(block));
    running_.store(true);
  }

  // False when a callback was still inside the block at the deadline; the blocks stay
  // held then.
  bool stop() {
    running_.store(false);
    // With the flag down, a callback that enters from now on skips the block; wait for
    // one that is inside it.
    const auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
    while (inCallback_.load() != 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    block_.store(nullptr, std::memory_order_relaxed);
    blocks_.clear();
    return true;
  }

  bool running() const { return running_.load(); }

  // One callback's passage, on the data-loop thread: block() is the block to call, or null
  // while the gate is stopped.
  class Passage {
   public:
    explicit Passage(StreamGate& gate) : gate_(gate) {
      gate_.inCallback_.fetch_add(1);
      if (gate_.running_.load()) block_ = gate_.block_.load(std::memory_order_acquire);
    }
    ~Passage() { gate_.inCallback_.fetch_sub(1); }
    Passage(const Passage&) = delete;
    Passage& operator=(const Passage&) = delete;

    const CaptureCallback* block() const { return block_; }

   private:
    StreamGate& gate_;
    const CaptureCallback* block_ = nullptr;
  };

 private:
  std::atomic<const CaptureCallback*> block_{nullptr};
  std::atomic<bool> running_{false};
  std::atomic<int> inCallback_{0};
  std::vector<std::shared_ptr<const CaptureCallback>> blocks_;
};

// Stops a stream's block, then destroys the stream; or, when the callback did not leave the
// block in time, keeps the stream (and the blocks it holds) until the process exits, since
// the data thread may still run in them: Stream::abandon() says so and lets go of what it
// looks at. Kept streams are never destroyed, not even at exit; reachable, so not a leak
// to a checker.
template <typename Stream>
struct StreamDisposal {
  void operator()(Stream* stream) const {
    if (stream->stop()) {
      std::default_delete<Stream>()(stream);
      return;
    }
    stream->abandon();
    struct Kept {
      std::mutex lock;
      std::vector<Stream*> streams;
    };
    alignas(Kept) static std::byte storage[sizeof(Kept)];
    static Kept* const kept = ::new (storage) Kept();
    std::lock_guard guard(kept->lock);
    kept->streams.push_back(stream);
  }
};

// The float samples of one plane of a buffer, within the plane's bounds; null when it
// carries none. `bytes` is set to their length.
inline const float* planeSamples(const spa_data& plane, uint32_t& bytes) {
  bytes = 0;
  if (plane.data == nullptr || plane.chunk == nullptr) return nullptr;
  const uint32_t offset = std::min(plane.chunk->offset, plane.maxsize);
  bytes = std::min(plane.chunk->size, plane.maxsize - offset);
  return reinterpret_cast<const float*>(static_cast<const uint8_t*>(plane.data) + offset);
}

}  // namespace vaskerel::pipewire
