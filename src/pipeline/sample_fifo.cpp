#include "pipeline/sample_fifo.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <thread>

namespace vaskerel {
namespace {

// dest[i] = the mean of frame i's channels. The channel count is a template argument
// for the common layouts so that the loop vectorises.
template <int64_t kChannels>
void mixFrames(float* __restrict dest, const float* __restrict source, int64_t frames) {
  constexpr float kScale = 1.0f / static_cast<float>(kChannels);
  for (int64_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (int64_t n = 0; n < kChannels; ++n)
      sum += source[i * kChannels + n];
    dest[i] = sum * kScale;
  }
}

void mixFrames(float* __restrict dest, const float* __restrict source, int64_t frames,
               int64_t channels) {
  const float scale = 1.0f / static_cast<float>(channels);
  for (int64_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (int64_t n = 0; n < channels; ++n)
      sum += source[i * channels + n];
    dest[i] = sum * scale;
  }
}

// dest[i] = the mean of sample i of the planes.
void mixPlanes(float* __restrict dest, std::span<const float* const> planes, int64_t frames) {
  const float scale = 1.0f / static_cast<float>(planes.size());
  if (planes.size() == 2) {
    const float* __restrict left = planes[0];
    const float* __restrict right = planes[1];
    for (int64_t i = 0; i < frames; ++i)
      dest[i] = (left[i] + right[i]) * scale;
    return;
  }
  std::copy_n(planes[0], frames, dest);
  for (size_t n = 1; n < planes.size(); ++n) {
    const float* __restrict plane = planes[n];
    for (int64_t i = 0; i < frames; ++i)
      dest[i] += plane[i];
  }
  for (int64_t i = 0; i < frames; ++i)
    dest[i] *= scale;
}

// Anonymous pages: untouched ones cost no memory, and unmapping returns them all, so
// that a rebuild's new store never lands in (and grows) an allocator arena.
void* mapStore(size_t bytes) {
  void* mapping =
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  return mapping;
}

}  // namespace

SampleFIFO::SampleFIFO(int64_t capacity, bool wake)
    : capacity_(std::max(capacity, kMinimumCapacity)),
      mappedBytes_(2 * static_cast<size_t>(capacity_) * sizeof(float)),
      mapping_(mapStore(mappedBytes_)),
      wake_(wake ? platform::EventFd::make() : platform::EventFd()) {
  auto* store = static_cast<float*>(mapping_);
  halves_[0].samples = store;
  halves_[1].samples = store + capacity_;
  // Appends overwrite what they use, so nothing needs clearing. Touching the start of
  // each half now keeps page faults off the IO thread for what a punctual drain lets
  // pile up (a fortieth of the capacity: a quarter of a second at the capture's sizing,
  // twice what the pump lets wait); the rest of the reserve becomes resident memory only
  // if a drain is late.
  const int64_t warm = std::min(capacity_, std::max(capacity_ / 40, kMinimumCapacity));
  for (Half& half : halves_)
    std::fill_n(half.samples, warm, 0.0f);
}

SampleFIFO::~SampleFIFO() {
  ::munmap(mapping_, mappedBytes_);
}

void SampleFIFO::appendDownmix(std::span<const float> interleaved, int64_t channels,
                               int64_t atNanos) {
  if (channels < 1) return;
  const auto frames = static_cast<int64_t>(interleaved.size() / static_cast<uint64_t>(channels));
  append(frames, atNanos, [&](float* dest, int64_t take) {
    const float* source = interleaved.data();
    switch (channels) {
      case 1:
        std::copy_n(source, take, dest);
        break;
      case 2:
        mixFrames<2>(dest, source, take);
        break;
      default:
        mixFrames(dest, source, take, channels);
    }
  });
}

void SampleFIFO::appendDownmix(std::span<const float* const> planes, int64_t frames,
                               int64_t atNanos) {
  if (planes.empty()) return;
  append(frames, atNanos, [&](float* dest, int64_t take) { mixPlanes(dest, planes, take); });
}

template <typename Mix>
void SampleFIFO::append(int64_t frames, int64_t atNanos, const Mix& mix) {
  if (frames < 1) return;

  // Marks the append as running and learns the active half in one step; the drain
  // cannot take that half from under us until the append is marked finished.
  const uint64_t state = state_.fetch_or(kAppending, std::memory_order_acquire);
  Half& half = halves_[state & kActiveHalf];
  ++half.callbacks;
  if (atNanos != 0) half.lastCallbackNanos = atNanos;
  const int64_t take = std::min(capacity_ - half.count, frames);
  half.droppedFrames += frames - take;
  if (take >= 1) {
    mix(half.samples + half.count, take);
    half.count += take;
  }
  // The running bit is set, so adding the difference clears it and counts one more
  // finished append in a single step.
  state_.fetch_add(kOneFinished - kAppending, std::memory_order_release);

  // After the append has finished, so that the drain it wakes finds it whole. One
  // compare-exchange decides between this side and a wakeWhenWaiting that runs at the
  // same time: never two writes, never none.
  if (take >= 1) {
    const auto taken = static_cast<uint64_t>(take);
    const uint64_t appended = appended_.fetch_add(taken) + taken;
    uint64_t due = wakeAt_.load();
    if (appended >= due && wakeAt_.compare_exchange_strong(due, kDisarmed)) wake_.signal();
  }
}

void SampleFIFO::wakeWhenWaiting(int64_t samples) {
  uint64_t due = drained_ + static_cast<uint64_t>(std::max<int64_t>(samples, 1));
  wakeAt_.store(due);
  if (appended_.load() >= due && wakeAt_.compare_exchange_strong(due, kDisarmed)) wake_.signal();
}

Drained SampleFIFO::drain(const std::function<void()>& whileHeld) {
  // Disarmed first, so that no wake comes between the drain and the next arming, and
  // none from before the drain is left to be read.
  wakeAt_.store(kDisarmed);
  wake_.clear();
  // Appends from now on go to the other half.
  const uint64_t before = state_.fetch_xor(kActiveHalf, std::memory_order_acq_rel);
  Half& half = halves_[before & kActiveHalf];
  if ((before & kAppending) != 0) {
    // An append that began before the switch may still be writing the half we took:
    // wait until the count of finished appends moves past it. Only the drain waits.
    const uint64_t finished = before / kOneFinished;
    while (state_.load(std::memory_order_acquire) / kOneFinished == finished)
      std::this_thread::yield();
  }
  if (whileHeld) whileHeld();

  Drained drained;
  drained.samples = std::span<const float>(half.samples, static_cast<size_t>(half.count));
  drained.callbacks = half.callbacks;
  drained.droppedFrames = half.droppedFrames;
  drained.lastCallbackNanos = half.lastCallbackNanos;
  drained_ += static_cast<uint64_t>(half.count);
  half.count = 0;
  half.callbacks = 0;
  half.droppedFrames = 0;
  half.lastCallbackNanos = 0;
  return drained;
}

}  // namespace vaskerel
