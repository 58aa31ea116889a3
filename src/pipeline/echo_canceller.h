// Removes from the microphone the echo of what the speakers play: speexdsp's MDF adaptive
// filter (the linear canceller of PulseAudio's echo-cancel module), at 16 kHz mono in
// 10 ms blocks.
//
// The delay between a block going to the speakers and its echo reaching the microphone is
// unknown and changes (device buffers, a rebuilt link): 50 to 250 ms and more. A filter
// spanning all of it would learn slowly and cost much, so a delay estimator of ours (the
// two signals' waveforms cross-correlated) finds where the echo lies, to a few ms, within
// some 0.3 s of the far end's first words, and follows a change within about a second.
// The far end goes into a 50 ms filter that much later, less a margin: the filter covers
// the direct sound and the first reflections.
//
// No non-linear stage follows the filter. webrtc-audio-processing 0.3's echo canceller
// (the one Debian 12 has) takes 6 dB off the near-end voice while both sides speak, at its
// lowest suppression, where the echo is loudest, whatever delay and filter it is given;
// behind this filter, which has already removed the echo, still 5 dB. The filter alone
// takes the echo of a linear path some 30 dB down and leaves the near end as it was: a
// voice keeps its level through double talk. What it cannot remove is the part of the echo
// that a loudspeaker distorts, and a room's reverberation past the filter's end. No gain
// control or noise suppression either: the voice keeps its level and its sound.
//
// The library allocates only when the filter is made and takes no lock, but a block costs
// some 40 us: process runs on an ordinary thread (the capture's work queue), never on the
// real-time one. Use from one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/expected.h"

struct SpeexEchoState_;

namespace vaskerel {

// Where the echo of the far end lies in the microphone's signal: the lag at which the two
// signals, low-passed and decimated to 2 kHz and whitened, cross-correlate best (normalized,
// over about the last second), to half a millisecond.
//
// Energy envelopes of 10 ms blocks match at many lags in speech, whose syllables come
// every 100 to 250 ms; the waveforms match only where the echo truly lies.
class EchoDelayEstimator {
 public:
  static constexpr int kRate = 16000;
  static constexpr int kDecimation = 8;
  static constexpr int kLagRate = kRate / kDecimation;
  static constexpr int kMaxLag = kLagRate / 2;  // 500 ms: the longest delay it finds

  // The far end's and the microphone's same stretch of samples at kRate, in [-1, 1].
  void add(std::span<const float> played, std::span<const float> recorded);
  // The lag in samples at kLagRate: where the correlation last stood out clearly (it keeps
  // its value through near-end speech and silence), or -1 before it ever did.
  int lag() const { return lag_; }
  // The lag in ms, or -1.
  double lagMs() const { return lag_ < 0 ? -1.0 : 1000.0 * lag_ / kLagRate; }

 private:
  // A low-pass (two Butterworth sections at 800 Hz) before the decimation, then a
  // first difference that flattens speech's spectrum, whose power lies mostly below
  // 500 Hz: the correlation's peak gets sharper and its pitch-period neighbours lower.
  struct Decimator {
    std::array<std::array<float, 2>, 2> state{};  // each section's transposed form
    float previous = 0;
    float next(std::span<const float> block);  // kDecimation samples in, one out
  };
  void addDecimated(float played, float recorded);
  // Folds the pending scale into the covariances, before it gets too large for a float.
  void rescale();
  // Moves lag_ to the correlation's peak when it stands out.
  void decide();

  static constexpr size_t kHistory = kMaxLag + 1;
  Decimator playedIn_;
  Decimator recordedIn_;
  // The last kHistory decimated samples of the far end and their exponentially weighted
  // power, each stored twice so that the kHistory ending at any point are contiguous:
  // [next_ + kHistory - 1] is the newest, [next_ + kHistory - 1 - lag] the one `lag` ago.
  // The power of the far end `lag` samples before is that sum as it stood `lag` ago.
  std::array<float, 2 * kHistory> played_{};
  std::array<float, 2 * kHistory> playedPower_{};
  size_t next_ = 0;
  int sinceDecision_ = 0;
  // Exponentially weighted: the covariance of the microphone with the far end `lag`
  // samples before is covariance_[lag] / scale_. Forgetting only raises scale_, so that a
  // sample costs one multiply-add per lag.
  std::array<float, kHistory> covariance_{};
  float scale_ = 1;
  float recordedPower_ = 0;
  float lastPlayedPower_ = 0;
  int lag_ = -1;
};

class EchoCanceller {
  struct Free {
    void operator()(SpeexEchoState_* state) const;
  };
  using Filter = std::unique_ptr<SpeexEchoState_, Free>;
  struct Key {};  // only make constructs

 public:
  static constexpr int kRate = 16000;
  static constexpr size_t kBlock = 160;  // 10 ms at kRate

  // Fails with the reason when the library cannot make its filter.
  static Expected<std::unique_ptr<EchoCanceller>, std::string> make();

  EchoCanceller(Key, Filter filter);
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // `played`: the far end's 10 ms as it went to the speakers; `recorded`: the microphone's
  // same 10 ms. Samples in [-1, 1]. Removes the echo of `played` (and of the blocks before
  // it) from `recorded` in place; the result stays within [-1, 1].
  void process(std::span<const float, kBlock> played, std::span<float, kBlock> recorded);

  // How much later than it was played the far end goes into the filter, in ms: a little
  // less than the echo's delay.
  int streamDelayMs() const { return delay_ / (kRate / 1000); }

 private:
  // Moves the far end's delay to the estimate when the echo has left the stretch near the
  // filter's start; within it, the filter keeps what it learnt.
  void follow();

  // The far end's last 500 ms and a block, as 16-bit samples (the filter's input); a
  // power of two, so that positions wrap with a mask.
  static constexpr size_t kPlayedLength = 8192;
  static_assert(kPlayedLength >=
                EchoDelayEstimator::kMaxLag * EchoDelayEstimator::kDecimation + kBlock);

  Filter filter_;
  EchoDelayEstimator estimator_;
  std::array<int16_t, kPlayedLength> played_{};
  size_t written_ = 0;  // samples of the far end so far
  int delay_ = 0;       // in samples at kRate
};

}  // namespace vaskerel
