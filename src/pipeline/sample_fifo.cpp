#include "pipeline/sample_fifo.h"

#include <algorithm>
#include <mutex>

namespace vaskerel {
namespace {

// Samples a drain reserves beyond what it saw, for callbacks that land while it allocates.
constexpr int64_t kDrainHeadroom = 4096;

bool isUsed(const AudioBuffer& buffer) {
  return buffer.mData != nullptr && buffer.mNumberChannels != 0;
}

// dest[i] += the sum of frame i's channels. The channel count is a template argument
// for the common layouts so that the loop vectorises.
template <uint32_t kChannels>
void addFrames(float* __restrict dest, const float* __restrict source, int64_t frames) {
  for (int64_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (uint32_t n = 0; n < kChannels; ++n)
      sum += source[i * kChannels + n];
    dest[i] = sum + dest[i];
  }
}

void addFrames(float* __restrict dest, const float* __restrict source, int64_t frames,
               uint32_t channels) {
  for (int64_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (uint32_t n = 0; n < channels; ++n)
      sum += source[i * channels + n];
    dest[i] = sum + dest[i];
  }
}

}  // namespace

SampleFIFO::SampleFIFO(int64_t capacity)
    : capacity_(std::max(capacity, kMinimumCapacity)),
      storage_(std::make_unique_for_overwrite<float[]>(static_cast<size_t>(capacity_))) {
  // Appends overwrite what they use, so nothing needs clearing. Touching the start of the
  // store now keeps page faults off the IO thread for what a punctual drain lets pile up
  // (a twentieth of the capacity: half a second at the capture's sizing); the rest of
  // the reserve becomes resident memory only if a drain is late.
  std::fill_n(storage_.get(), std::max(capacity_ / 20, kMinimumCapacity), 0.0f);
}

void SampleFIFO::appendDownmix(const AudioBufferList& list, int64_t tapChannels) {
  // The tap's buffers are the last ones of the list: walk back until they hold its
  // channels (or the list runs out).
  uint32_t first = list.mNumberBuffers;
  for (int64_t walked = 0; first > 0 && walked < tapChannels;) {
    --first;
    walked += list.mBuffers[first].mNumberChannels;
  }
  const uint32_t end = list.mNumberBuffers;

  int64_t used = 0;
  int64_t frames = 0;
  for (uint32_t b = first; b < end; ++b) {
    const AudioBuffer& buffer = list.mBuffers[b];
    if (!isUsed(buffer)) continue;
    const auto bufferFrames =
        static_cast<int64_t>(buffer.mDataByteSize / (uint64_t{4} * buffer.mNumberChannels));
    frames = used == 0 ? bufferFrames : std::min(frames, bufferFrames);
    used += buffer.mNumberChannels;
  }
  if (used < 1 || frames < 1) return;

  std::lock_guard guard(lock_);
  ++callbacks_;
  const int64_t take = std::min(capacity_ - count_, frames);
  droppedFrames_ += frames - take;
  if (take < 1) return;

  float* dest = storage_.get() + count_;
  std::fill_n(dest, take, 0.0f);
  for (uint32_t b = first; b < end; ++b) {
    const AudioBuffer& buffer = list.mBuffers[b];
    if (!isUsed(buffer)) continue;
    const auto* source = static_cast<const float*>(buffer.mData);
    switch (buffer.mNumberChannels) {
      case 1:
        addFrames<1>(dest, source, take);
        break;
      case 2:
        addFrames<2>(dest, source, take);
        break;
      default:
        addFrames(dest, source, take, buffer.mNumberChannels);
    }
  }
  const float scale = 1.0f / static_cast<float>(used);
  for (int64_t i = 0; i < take; ++i)
    dest[i] *= scale;
  count_ += take;
}

Drained SampleFIFO::drain() {
  Drained drained;
  std::unique_lock guard(lock_);
  // The IO thread spins while we hold the lock, so allocate outside it.
  while (static_cast<size_t>(count_) > drained.samples.capacity()) {
    const auto wanted = static_cast<size_t>(std::min(count_ + kDrainHeadroom, capacity_));
    guard.unlock();
    drained.samples.reserve(wanted);
    guard.lock();
  }
  drained.samples.assign(storage_.get(), storage_.get() + count_);
  drained.callbacks = callbacks_;
  drained.droppedFrames = droppedFrames_;
  count_ = 0;
  callbacks_ = 0;
  droppedFrames_ = 0;
  return drained;
}

}  // namespace vaskerel
