// Sample-rate conversion of the mono float stream from the tap's rate to kOutputRate.
// One soxr stream lives as long as the Resampler, so successive process calls form one
// continuous signal; it is never told that the input has ended. Use from one thread
// at a time.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "platform/expected.h"

struct soxr;

namespace vaskerel {

class Resampler {
  struct StreamDeleter {
    void operator()(soxr* stream) const;
  };
  using Stream = std::unique_ptr<soxr, StreamDeleter>;
  struct Key {};  // only make constructs

 public:
  // Absent when the rate is not a positive finite number or soxr refuses it. At exactly
  // kOutputRate the Resampler passes samples through unchanged.
  static std::unique_ptr<Resampler> make(double inputRate);

  Resampler(Key, double inputRate, Stream stream);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  double inputRate() const { return inputRate_; }

  // The output that this input makes available: about samples.size() × kOutputRate /
  // inputRate samples, less what the filter still holds back for the next call. The
  // caller concatenates the results. Fails with stage "resample".
  Expected<std::vector<float>> process(std::span<const float> samples);

 private:
  double inputRate_;
  Stream stream_;  // null: identity
};

}  // namespace vaskerel
