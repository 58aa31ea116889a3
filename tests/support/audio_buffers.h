// Buffer lists as the audio system hands them to an IO callback, with storage that
// this object owns, and test signals. Header-only: the benchmarks use it too.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "platform/audio_types.h"

namespace vaskerel::testing {

class AudioBuffers {
 public:
  AudioBuffers() = default;
  // Moving keeps every address the list points at; copying would not.
  AudioBuffers(AudioBuffers&&) = default;
  AudioBuffers& operator=(AudioBuffers&&) = default;
  AudioBuffers(const AudioBuffers&) = delete;
  AudioBuffers& operator=(const AudioBuffers&) = delete;

  // The sample of one frame and channel.
  using Samples = std::function<float(uint32_t frame, uint32_t channel)>;

  // Appends a buffer of interleaved channels. byteSize overrides mDataByteSize (it may
  // claim less than the samples held); null leaves mData null.
  AudioBuffers& add(uint32_t channels, uint32_t frames, const Samples& sample,
                    std::optional<uint32_t> byteSize = std::nullopt, bool null = false) {
    std::vector<float>& data = storage_.emplace_back(size_t{channels} * frames);
    for (uint32_t i = 0; i < frames; ++i) {
      for (uint32_t n = 0; n < channels; ++n)
        data[size_t{i} * channels + n] = sample(i, n);
    }
    buffers_.push_back(
        AudioBuffer{channels, byteSize.value_or(static_cast<uint32_t>(data.size() * sizeof(float))),
                    null ? nullptr : data.data()});
    list_ = AudioBufferList{static_cast<uint32_t>(buffers_.size()), buffers_.data()};
    return *this;
  }

  AudioBuffers& add(uint32_t channels, uint32_t frames, float value) {
    return add(channels, frames, [value](uint32_t, uint32_t) { return value; });
  }

  AudioBuffers& addNull(uint32_t channels, uint32_t frames) {
    return add(
        channels, frames, [](uint32_t, uint32_t) { return 0.0f; }, std::nullopt, true);
  }

  const AudioBufferList& list() const { return list_; }

  // The samples of one buffer, for rewriting them between callbacks.
  std::vector<float>& samples(size_t buffer) { return storage_[buffer]; }

 private:
  std::deque<std::vector<float>> storage_;  // a deque: adding keeps earlier data in place
  std::vector<AudioBuffer> buffers_;
  AudioBufferList list_;
};

// Uniform noise in [-0.5, 0.5), the same for every run.
inline std::vector<float> noise(size_t count) {
  std::mt19937 generator(7);
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  std::vector<float> samples(count);
  for (float& x : samples)
    x = uniform(generator);
  return samples;
}

}  // namespace vaskerel::testing
