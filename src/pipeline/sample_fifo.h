// The hand-off between the audio system's real-time IO thread and the capture's pump.
//
// The IO callback calls appendDownmix, which mixes the channels of each frame (interleaved
// or in planes) into one mono float sample straight into a fixed store; the pump calls drain, which
// takes everything at once. The store has two halves of the full capacity: the IO side fills the
// active one, and a drain makes the other one active and hands out the one it took, without a copy.
// The IO side never waits for the drain: it marks itself busy, appends and leaves, with
// two atomic operations and no loop. Only the drain ever waits, for a callback that is
// still inside the half it took. The IO side never allocates, logs or waits.
//
// The wake, when asked for: the drain's side names how many samples it wants waiting
// (wakeWhenWaiting) and watches wakeFd(); the append that makes that many wait writes the
// eventfd, once, until the next wakeWhenWaiting. That write is the one system call of the
// IO side, and it never blocks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "platform/event_fd.h"

namespace vaskerel {

// What one drain takes out of the FIFO.
struct Drained {
  // In the order they were appended; they lie in the FIFO's store and hold until the
  // next drain.
  std::span<const float> samples;
  int64_t callbacks = 0;      // callbacks that reached the store since the last drain
  int64_t droppedFrames = 0;  // frames thrown away since the last drain: the store was full
  // The time its appender gave the last callback (see appendDownmix); 0 when none did.
  int64_t lastCallbackNanos = 0;
};

// Created with std::make_shared and shared with the IO callback. Not copyable or
// movable: the IO thread holds on to it.
class SampleFIFO {
 public:
  static constexpr int64_t kMinimumCapacity = 4800;

  // Holds max(capacity, kMinimumCapacity) samples between two drains. The store is
  // mapped here and never again; only the pages that appends reach become resident,
  // and the whole store goes back to the system with the FIFO.
  // With `wake`, an eventfd is made for the wake; without one (or when none can be
  // made), wakeFd() is -1 and the FIFO never wakes anybody.
  explicit SampleFIFO(int64_t capacity, bool wake = false);
  ~SampleFIFO();
  SampleFIFO(const SampleFIFO&) = delete;
  SampleFIFO& operator=(const SampleFIFO&) = delete;

  // IO thread only. Averages the `channels` channels of each frame of `interleaved`
  // into one sample and appends as many frames as fit; the rest count as dropped. A
  // trailing partial frame is ignored. A cycle without a whole frame (or with fewer
  // than one channel) leaves the FIFO untouched, and is not counted as a callback.
  // `atNanos`, when not 0, is when the callback came (steady clock), handed to the drain.
  void appendDownmix(std::span<const float> interleaved, int64_t channels, int64_t atNanos = 0);
  // The same for `frames` frames in one plane per channel.
  void appendDownmix(std::span<const float* const> planes, int64_t frames, int64_t atNanos = 0);

  // One thread at a time. Takes every stored sample and the counters, and sets them
  // back to zero. The samples stay where they are, in the half of the store that the IO
  // side leaves alone until the next drain. Disarms the wake and reads its eventfd empty.
  // `whileHeld` runs once the drain owns the half it takes, before it hands it out (tests
  // pause there).
  Drained drain(const std::function<void()>& whileHeld = nullptr);

  int64_t capacity() const { return capacity_; }

  // The drain's thread. Arms the wake for the moment when `samples` samples that no
  // drain has taken yet wait in the store, counting those that wait now (the eventfd is
  // written at once when they are already there). One write per arming; the next
  // drain disarms it.
  void wakeWhenWaiting(int64_t samples);
  // Readable from a wake until the next drain; -1 without a wake.
  int wakeFd() const { return wake_.fd(); }

 private:
  struct Half {
    float* samples = nullptr;
    // Written by the IO side while the half is active, by the drain once it took it.
    int64_t count = 0;
    int64_t droppedFrames = 0;
    int64_t callbacks = 0;
    int64_t lastCallbackNanos = 0;
  };

  // Appends `frames` frames, of which mix(dest, n) writes the first n mono samples.
  template <typename Mix>
  void append(int64_t frames, int64_t atNanos, const Mix& mix);

  // state_: bit 0 the active half, bit 1 set while an append runs, the bits above count
  // the appends that have finished.
  static constexpr uint64_t kActiveHalf = 1;
  static constexpr uint64_t kAppending = 2;
  static constexpr uint64_t kOneFinished = 4;
  static_assert(std::atomic<uint64_t>::is_always_lock_free);

  const int64_t capacity_;
  const size_t mappedBytes_;
  void* const mapping_;
  Half halves_[2];
  std::atomic<uint64_t> state_{0};

  // The wake. Counts of samples since the FIFO was made: appended_ is written by the IO
  // side, drained_ belongs to the drain. wakeAt_ is the count of appended samples that
  // wakes, kDisarmed when no wake is due; whichever side takes it back to kDisarmed
  // writes the eventfd.
  static constexpr uint64_t kDisarmed = UINT64_MAX;
  const platform::EventFd wake_;
  std::atomic<uint64_t> appended_{0};
  uint64_t drained_ = 0;
  std::atomic<uint64_t> wakeAt_{kDisarmed};
};

}  // namespace vaskerel
