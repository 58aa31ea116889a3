#include "backends/pulse/stream_mix.h"

#include <algorithm>
#include <array>
#include <span>

namespace vaskerel::pulse {

StreamMix::StreamMix(uint32_t channels, size_t capacityFrames, uint64_t maxSkewFrames)
    : channels_(channels), capacity_(capacityFrames), maxSkew_(maxSkewFrames) {}

void StreamMix::join(uint32_t input) {
  cursors_[input] = emitted_;
  if (cursors_.size() >= 2 && ring_.empty()) ring_.assign(capacity_ * channels_, 0.0f);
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
  if (cursors_.size() == 1 && filled_ <= emitted_) {
    passOn(samples, frames, out);
    cursor = filled_ = emitted_;
    return;
  }
  while (frames > 0) {
    const size_t count = std::min(frames, std::max<size_t>(capacity_ / 2, 1));
    // The ring is full up to here: what it holds is emitted, whoever has not reached it.
    if (cursor + count > emitted_ + capacity_) emitTo(cursor + count - capacity_, out);
    if (samples != nullptr) {
      sumInto(cursor, samples, count);
      samples += count * channels_;
    }
    cursor += count;
    frames -= count;
  }
  filled_ = std::max(filled_, cursor);
  settle(out);
}

void StreamMix::sumInto(uint64_t at, const float* samples, size_t frames) {
  // In runs up to the ring's end, so that the sum vectorises.
  while (frames > 0) {
    const size_t start = at % capacity_;
    const size_t count = std::min<uint64_t>(frames, capacity_ - start);
    float* __restrict into = &ring_[start * channels_];
    const float* __restrict from = samples;
    const size_t values = count * channels_;
    for (size_t value = 0; value < values; ++value)
      into[value] += from[value];
    samples += values;
    at += count;
    frames -= count;
  }
}

void StreamMix::passOn(const float* samples, size_t frames, const CaptureCallback* out) {
  emitted_ += frames;
  if (out == nullptr || !*out || frames == 0) return;
  if (samples != nullptr) {
    (*out)(CaptureChunk{std::span(&samples, 1), frames, channels_});
    return;
  }
  // A hole: silence, in pieces of a fixed buffer of zeros.
  static constexpr std::array<float, 2048> kSilence{};
  const size_t piece = kSilence.size() / channels_;
  const float* const plane = kSilence.data();
  for (size_t left = frames; left > 0;) {
    const size_t count = std::min(left, piece);
    (*out)(CaptureChunk{std::span(&plane, 1), count, channels_});
    left -= count;
  }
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
