#include "backends/pipewire/cycle_mix.h"

#include <algorithm>
#include <cassert>
#include <span>

namespace vaskerel::pipewire {

CycleMix::CycleMix(uint32_t channels, size_t capacityFrames, double rate)
    : channels_(channels),
      capacity_(capacityFrames),
      nsPerFrame_(1e9 / rate),
      // Untouched until two streams run: a capture of one client never makes it resident.
      store_(std::make_unique_for_overwrite<float[]>(channels * capacityFrames)),
      planes_(std::make_unique<const float*[]>(channels)) {
  for (uint32_t channel = 0; channel < channels; ++channel) {
    planes_[channel] = store_.get() + channel * capacityFrames;
  }
}

bool CycleMix::onAddingThread() {
  const std::thread::id self = std::this_thread::get_id();
  if (addingThread_ == std::thread::id()) addingThread_ = self;
  return addingThread_ == self;
}

void CycleMix::add(int input, uint64_t cycle, const CaptureChunk& chunk,
                   const CaptureCallback& out) {
  assert(onAddingThread());
  if (input < 0 || input >= kMaxInputs || chunk.planes.size() != channels_) return;
  const uint64_t bit = uint64_t{1} << input;
  // A new cycle began when the clock moved on, or when an input comes again (a clock that
  // does not move must not make an input count twice).
  if (pending_ && (cycle != cycle_ || (added_ & bit) != 0)) {
    // The cycle's other inputs never came. It is emitted late if this is the cycle after it;
    // after a longer break (a stop and a start) it is stale.
    const double span = 2.0 * static_cast<double>(std::max(frames_, chunk.frames)) * nsPerFrame_;
    if (cycle == cycle_ || (cycle > cycle_ && static_cast<double>(cycle - cycle_) <= span)) {
      emit(out);
    } else {
      pending_ = false;
      expected_ = added_;
    }
  }
  if (emitted_ && cycle == emittedCycle_ && (expected_ & bit) == 0) {
    // A newcomer whose cycle was emitted without it: it takes part from the next one.
    expected_ |= bit;
    return;
  }
  if (!pending_) {
    if ((expected_ & ~bit) == 0 || chunk.frames > capacity_) {
      // Alone in its cycle: on at once, as it came.
      expected_ = bit;
      emitted_ = true;
      emittedCycle_ = cycle;
      out(chunk);
      return;
    }
    for (uint32_t channel = 0; channel < channels_; ++channel) {
      std::copy_n(chunk.planes[channel], chunk.frames, store_.get() + channel * capacity_);
    }
    pending_ = true;
    cycle_ = cycle;
    frames_ = chunk.frames;
    added_ = bit;
  } else {
    const size_t frames = std::min(chunk.frames, capacity_);
    for (uint32_t channel = 0; channel < channels_; ++channel) {
      float* into = store_.get() + channel * capacity_;
      if (frames > frames_) std::fill(into + frames_, into + frames, 0.0f);
      const float* from = chunk.planes[channel];
      for (size_t frame = 0; frame < frames; ++frame)
        into[frame] += from[frame];
    }
    frames_ = std::max(frames_, frames);
    added_ |= bit;
  }
  if ((expected_ & ~added_) == 0) emit(out);
}

void CycleMix::emit(const CaptureCallback& out) {
  pending_ = false;
  expected_ = added_;
  emitted_ = true;
  emittedCycle_ = cycle_;
  out(CaptureChunk{std::span<const float* const>(planes_.get(), channels_), frames_, channels_});
}

}  // namespace vaskerel::pipewire
