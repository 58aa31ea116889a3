// Decimation of a mono float stream by a whole factor: a linear-phase low-pass FIR that
// is evaluated only at the samples kept. For the common rates (32, 48 or 96 kHz to 16 kHz)
// this costs about a third of what a general-ratio resampler does, with the same stopband.
//
// The output is aligned with the input: output m is the filtered input at m × factor, so
// the filter's half length is held back (2.4 ms at 48 kHz) instead of delaying the signal.
// Use from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vaskerel {

class Decimator {
  struct Key {};

 public:
  // The stopband begins at the output's Nyquist frequency and is this far down; the
  // passband ends at kPassband of it, flat within a few millionths of a dB.
  static constexpr double kStopbandDecibels = 126.0;
  static constexpr double kPassband = 0.8;

  // The inner loops: the fastest that the processor runs, or the plain ones every
  // processor runs (which the fastest must match).
  enum class Loops { kFastest, kPortable };

  // Absent for a factor below 2, or without the memory.
  static std::unique_ptr<Decimator> make(int factor, Loops loops = Loops::kFastest);

  Decimator(Key, int factor, std::vector<float> taps, Loops loops);
  int factor() const { return factor_; }
  size_t taps() const { return taps_; }

  // Takes the input and writes the outputs that it completes to `output`, which must have
  // room for outputFor(input.size()) samples; returns how many it wrote.
  size_t process(std::span<const float> input, float* output);
  // The outputs that `samples` more input completes.
  int64_t outputFor(int64_t samples) const;
  // The input that completes `samples` more outputs (at least 1).
  int64_t inputFor(int64_t samples) const;

 private:
  size_t runOutputs(float* output);

  // The inner loops, for the processor at hand.
  struct Kernels {
    void (*dotGroup)(const float* h, size_t taps, const float* x, size_t stride, float* out);
    float (*dot)(const float* h, size_t taps, const float* x);
    void (*copy)(const float* from, size_t count, float* to);
  };
  static Kernels kernels(Loops loops);
  int64_t outputsAfter(int64_t input) const;

  int factor_;
  size_t stride_;  // factor_, as an index step
  size_t taps_;    // odd: the filter is centred on a sample
  int64_t half_;   // taps_ / 2: how far each window reaches ahead of its output's place
  size_t padded_;  // taps_ rounded up to whole vectors
  std::vector<float> coefficients_;  // padded_ long, zeros beyond taps_
  // The stream from `base_` on: what the next outputs still need, then new input.
  std::vector<float> window_;
  Kernels kernels_;
  size_t capacity_ = 0;
  size_t filled_ = 0;
  int64_t base_ = 0;  // stream index of window_[0]; negative at first (zeros before the start)
  int64_t inputTotal_ = 0;
  int64_t outputTotal_ = 0;
};

}  // namespace vaskerel
