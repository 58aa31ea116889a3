#include "backends/pulse/stream_mix.h"

#include <algorithm>
#include <span>

namespace vaskerel::pulse {

StreamMix::StreamMix(uint32_t channels, size_t capacityFrames, uint64_t maxSkewFrames)
    : channels_(channels),
      capacity_(capacityFrames),
      maxSkew_(maxSkewFrames),
      ring_(capacityFrames * channels, 0.0f) {}

void StreamMix::join(uint32_t input) {
  cursors_[input] = emitted_;
}

void StreamMix::leave(uint32_t input, const CaptureCallback* out) {
  if (cursors_.erase(input) != 0) settle(out);
}

void StreamMix::add(uint32_t input, const float* samples, size_t frames,
                    const CaptureCallback* out) {
  const auto found = cursors_.find(input);
  if (found == cursors_.end()) return;
  uint64_t& cursor = found->second;
  cursor = std::max(cursor, emitted_);
  while (frames > 0) {
    const size_t count = std::min(frames, std::max<size_t>(capacity_ / 2, 1));
    // The ring is full up to here: what it holds is emitted, whoever has not reached it.
    if (cursor + count > emitted_ + capacity_) emitTo(cursor + count - capacity_, out);
    if (samples != nullptr) {
      for (size_t frame = 0; frame < count; ++frame) {
        float* into = &ring_[((cursor + frame) % capacity_) * channels_];
        for (uint32_t channel = 0; channel < channels_; ++channel) {
          into[channel] += samples[frame * channels_ + channel];
        }
      }
      samples += count * channels_;
    }
    cursor += count;
    frames -= count;
  }
  filled_ = std::max(filled_, cursor);
  settle(out);
}

void StreamMix::settle(const CaptureCallback* out) {
  // With no input left, nothing is waited for: what inputs that left added is emitted too.
  uint64_t lowest = filled_;
  for (const auto& [input, cursor] : cursors_)
    lowest = std::min(lowest, cursor);
  const uint64_t held = filled_ > maxSkew_ ? filled_ - maxSkew_ : 0;
  emitTo(std::max(lowest, held), out);
}

void StreamMix::emitTo(uint64_t frame, const CaptureCallback* out) {
  while (emitted_ < frame) {
    const size_t start = emitted_ % capacity_;
    const size_t count = std::min<uint64_t>(frame - emitted_, capacity_ - start);
    float* const part = &ring_[start * channels_];
    const float* const plane = part;
    if (out != nullptr && *out) (*out)(CaptureChunk{std::span(&plane, 1), count, channels_});
    std::fill_n(part, count * channels_, 0.0f);
    emitted_ += count;
  }
}

}  // namespace vaskerel::pulse
