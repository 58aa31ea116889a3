// Removes from the microphone the echo of what the speakers play: webrtc-audio-processing's
// echo canceller (AEC), at 16 kHz mono in 10 ms blocks.
//
// The delay between a block going to the speakers and its echo reaching the microphone is
// unknown and changes (device buffers, a rebuilt link): 50 to 250 ms and more. The AEC's
// normal adaptive filter spans 48 ms, so it must be told where in the far end's past to
// look. Its delay-agnostic mode would find that itself, but only from 15 s into the stream
// on, and it then ignores the reported delay. So the delay-agnostic mode stays off, and a
// delay estimator of ours (the two signals' waveforms cross-correlated) tells the AEC the
// stream delay, to a few ms, within some 0.3 s of the far end's first words; it follows a
// change within about a second. Told the delay that exactly, the normal filter learns
// faster and takes less of the near end than the extended one (128 ms). Automatic gain
// control and noise suppression stay off: the near-end voice keeps its level and its
// sound, but for what the AEC's non-linear stage takes off it while both sides speak
// (some 6 dB, up to 7.5, in the band where the echo is loudest).
//
// The library allocates and takes locks inside, so process runs on an ordinary thread
// (the capture's work queue), never on the real-time one. Use from one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "platform/expected.h"

namespace webrtc {
class AudioProcessing;
}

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
  // 500 ms: the AEC takes a reported delay of 500 ms or more for a bogus one.
  static constexpr int kMaxLag = kLagRate / 2;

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
  // Exponentially weighted: covariance_[lag] of the microphone with the far end `lag`
  // samples before; recordedPower_ the microphone's power.
  std::array<float, kHistory> covariance_{};
  float recordedPower_ = 0;
  float lastPlayedPower_ = 0;
  int lag_ = -1;
};

class EchoCanceller {
  using Processing = std::unique_ptr<webrtc::AudioProcessing>;
  struct Key {};  // only make constructs

 public:
  static constexpr int kRate = 16000;
  static constexpr size_t kBlock = 160;  // 10 ms at kRate, the library's only block length

  // Fails with the reason when the library refuses the configuration.
  static Expected<std::unique_ptr<EchoCanceller>, std::string> make();

  EchoCanceller(Key, Processing processing);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // `played`: the far end's 10 ms as it went to the speakers; `recorded`: the microphone's
  // same 10 ms. Samples in [-1, 1]. Removes the echo of `played` (and of the blocks before
  // it) from `recorded` in place; the result stays within [-1, 1]. When the library fails
  // on a block, `recorded` is left as it was: the microphone goes on unprocessed rather
  // than silent.
  void process(std::span<const float, kBlock> played, std::span<float, kBlock> recorded);

  // The delay told to the AEC, in ms.
  int streamDelayMs() const { return streamDelayMs_; }

 private:
  Processing processing_;
  EchoDelayEstimator delay_;
  int streamDelayMs_ = 0;
  // The library writes the far end back out (it may alter it for its own purposes); we
  // only give it, so this takes what it writes.
  std::array<float, kBlock> playedOut_{};
};

}  // namespace vaskerel
