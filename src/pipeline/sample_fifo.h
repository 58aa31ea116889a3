// The hand-off between the audio system's real-time IO thread and the capture tick.
//
// The IO callback calls appendDownmix, which mixes the tap's channels into one mono
// float sample per frame and appends it to a fixed store; the tick calls drain, which
// takes everything at once. A spinlock guards the counters and the store: the IO side
// holds it while it mixes straight into the store, the drain side while it copies out.
// The IO side never allocates, logs or makes a system call.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio_types.h"
#include "platform/spin_lock.h"

namespace vaskerel {

// What one drain takes out of the FIFO.
struct Drained {
  std::vector<float> samples;  // in the order they were appended
  int64_t callbacks = 0;       // callbacks that reached the store since the last drain
  int64_t droppedFrames = 0;   // frames thrown away since the last drain: the store was full
};

// Created with std::make_shared and shared with the IO callback. Not copyable or
// movable: the IO thread holds on to it.
class SampleFIFO {
 public:
  static constexpr int64_t kMinimumCapacity = 4800;

  // Holds max(capacity, kMinimumCapacity) samples, allocated here and never again.
  explicit SampleFIFO(int64_t capacity);
  SampleFIFO(const SampleFIFO&) = delete;
  SampleFIFO& operator=(const SampleFIFO&) = delete;

  // IO thread only. Averages every channel of the buffers that carry the tap (the
  // buffers at the end of the list that hold its tapChannels channels) into one sample
  // per frame, and appends as many frames as fit; the rest count as dropped.
  void appendDownmix(const AudioBufferList& list, int64_t tapChannels);

  // Takes every stored sample and the counters, and sets them back to zero.
  Drained drain();

  int64_t capacity() const { return capacity_; }

 private:
  platform::SpinLock lock_;
  const int64_t capacity_;
  const std::unique_ptr<float[]> storage_;
  // Guarded by lock_.
  int64_t count_ = 0;
  int64_t droppedFrames_ = 0;
  int64_t callbacks_ = 0;
};

}  // namespace vaskerel
