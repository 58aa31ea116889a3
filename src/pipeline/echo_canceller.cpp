#include "pipeline/echo_canceller.h"

#include <speex/speex_echo.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace vaskerel {
namespace {

// About a second of memory at kLagRate: after a change of delay the new peak overtakes the
// old within some 0.7 s, and the filter has the time to learn the new path.
constexpr float kForget = 1.0F / EchoDelayEstimator::kLagRate;
// The peak's normalized correlation must reach this (near-end speech and silence lower it),
// and every other lag's, but its close neighbours', must stay below kRival times it.
constexpr float kMinCorrelation = 0.4F;
constexpr float kRival = 0.7F;
constexpr int kNeighbours = 40;  // 20 ms either side: the peak and a voice's pitch periods
// Powers below this are silence: nothing to correlate.
constexpr float kPowerFloor = 1e-9F;

// The two sections of a 4th-order Butterworth low-pass at 800 Hz for 16 kHz: b0 (b1 = 2 b0,
// b2 = b0), a1, a2.
constexpr std::array<std::array<float, 3>, 2> kLowPass = {{
    {0.019036832F, -1.4796742F, 0.55582154F},
    {0.021883852F, -1.7009643F, 0.78849974F},
}};
// The whitening's first difference: x[n] - kEmphasis x[n - 1].
constexpr float kEmphasis = 0.9F;
// A decision every 20 ms still finds the delay within a quarter second of the far end's
// first words.
constexpr int kDecisionInterval = EchoDelayEstimator::kLagRate / 50;
// What forgetting by kForget raises the covariances' scale by.
constexpr float kGrowth = 1 / (1 - kForget);
// The covariances take the microphone's product with the far end at every second sample
// only: at all lags still, to half a millisecond, from a thousand products a second
// rather than two; the peak stands out as clearly, for half the work.
constexpr int kProductInterval = 2;
// Some 7 s of growth: far from where a float's sums would lose the newest samples.
constexpr float kMaxScale = 1e3F;

// The filter: 50 ms (five blocks), the direct sound and the first reflections of a room.
// A longer one learns more slowly (in the first 3 s of a server's echo of speech, 64 ms
// took it 25 to 32 dB down, 50 ms 27 to 37 dB) and costs more per block; a shorter one
// (40 ms) strays further while both sides speak.
constexpr int kFilterLength = 800;
constexpr int kSamplesPerMs = EchoCanceller::kRate / 1000;
// The far end goes into the filter this much before the echo's estimated arrival: the
// estimate wobbles between a direct sound and its first reflections, and an echo that
// arrived before the filter's start could not be cancelled at all.
constexpr int kDelayMarginMs = 10;
// The delay stays while the echo lies between these two points of the filter: a new
// alignment costs the filter what it had learnt, and the estimate of a new echo path
// moves by some 10 ms in its first second.
constexpr int kEarliestMs = 3;
constexpr int kLatestMs = 30;

// To the nearest; what is not a number becomes silence rather than a conversion's
// undefined result.
int16_t toInt16(float x) {
  const float scaled = std::isnan(x) ? 0.0F : std::clamp(x, -1.0F, 1.0F) * 32767.0F;
  return static_cast<int16_t>(scaled + (scaled < 0 ? -0.5F : 0.5F));
}

}  // namespace

float EchoDelayEstimator::Decimator::next(std::span<const float> block) {
  float y = 0;
  for (float x : block) {
    y = x;
    for (size_t k = 0; k < kLowPass.size(); ++k) {
      const auto [b0, a1, a2] = kLowPass[k];
      auto& [s1, s2] = state[k];
      const float out = b0 * y + s1;
      s1 = 2 * b0 * y - a1 * out + s2;
      s2 = b0 * y - a2 * out;
      y = out;
    }
  }
  const float whitened = y - kEmphasis * previous;
  previous = y;
  return whitened;
}

void EchoDelayEstimator::add(std::span<const float> played, std::span<const float> recorded) {
  const size_t length = std::min(played.size(), recorded.size());
  for (size_t at = 0; at + kDecimation <= length; at += kDecimation) {
    addDecimated(playedIn_.next(played.subspan(at, kDecimation)),
                 recordedIn_.next(recorded.subspan(at, kDecimation)));
  }
}

void EchoDelayEstimator::addDecimated(float played, float recorded) {
  lastPlayedPower_ += kForget * (played * played - lastPlayedPower_);
  played_[next_] = played_[next_ + kHistory] = played;
  playedPower_[next_] = playedPower_[next_ + kHistory] = lastPlayedPower_;
  next_ = (next_ + 1) % kHistory;
  recordedPower_ += kForget * (recorded * recorded - recordedPower_);
  // Forgetting all by (1 - kForget) is raising the scale by as much.
  scale_ *= kGrowth;
  if (scale_ > kMaxScale) rescale();
  if (sinceDecision_ % kProductInterval == 0) {
    // The newest is at next_ + kHistory - 1: lag 0.
    const float* newest = played_.data() + next_ + kHistory - 1;
    const float weighted = kProductInterval * kForget * scale_ * recorded;
    for (size_t lag = 0; lag < kHistory; ++lag)
      covariance_[lag] += weighted * *(newest - lag);
  }
  if (++sinceDecision_ >= kDecisionInterval) {
    sinceDecision_ = 0;
    decide();
  }
}

void EchoDelayEstimator::rescale() {
  for (float& c : covariance_)
    c /= scale_;
  scale_ = 1;
}

void EchoDelayEstimator::decide() {
  if (recordedPower_ < kPowerFloor) return;
  const float* power = playedPower_.data() + next_ + kHistory - 1;
  // Squared normalized correlations, signed: no square root per lag. A loop of its own,
  // without the search, so that it runs four lags at a time.
  const float unscaled = 1 / (scale_ * scale_ * recordedPower_);
  std::array<float, kHistory> score;
  for (size_t lag = 0; lag < kHistory; ++lag) {
    // Divided unconditionally (by a power that cannot be zero), then chosen from.
    const float p = *(power - lag);
    const float c = covariance_[lag];
    const float normalized = c * std::abs(c) * unscaled / std::max(p, kPowerFloor);
    score[lag] = p < kPowerFloor ? 0.0F : normalized;
  }
  const auto best =
      static_cast<size_t>(std::max_element(score.begin(), score.end()) - score.begin());
  if (score[best] < kMinCorrelation * kMinCorrelation) return;
  // The highest score but the peak's and its close neighbours'.
  float rival = 0;
  for (size_t lag = 0; lag + kNeighbours < best; ++lag)
    rival = std::max(rival, score[lag]);
  for (size_t lag = best + kNeighbours + 1; lag < kHistory; ++lag)
    rival = std::max(rival, score[lag]);
  if (rival > kRival * kRival * score[best]) return;
  lag_ = static_cast<int>(best);
}

Expected<std::unique_ptr<EchoCanceller>, std::string> EchoCanceller::make() {
  Filter filter(speex_echo_state_init(static_cast<int>(kBlock), kFilterLength));
  if (!filter) return std::string("speexdsp: no echo canceller state");
  int rate = kRate;
  if (speex_echo_ctl(filter.get(), SPEEX_ECHO_SET_SAMPLING_RATE, &rate) != 0)
    return std::string("speexdsp: the sample rate was refused");
  return std::make_unique<EchoCanceller>(Key{}, std::move(filter));
}

void EchoCanceller::Free::operator()(SpeexEchoState_* state) const {
  speex_echo_state_destroy(state);
}

EchoCanceller::EchoCanceller(Key, Filter filter) : filter_(std::move(filter)) {}

void EchoCanceller::follow() {
  if (estimator_.lag() < 0) return;
  const int echo = estimator_.lag() * EchoDelayEstimator::kDecimation;
  const int into = echo - delay_;
  if (into >= kEarliestMs * kSamplesPerMs && into <= kLatestMs * kSamplesPerMs) return;
  delay_ = std::max(0, echo - kDelayMarginMs * kSamplesPerMs);
}

void EchoCanceller::process(std::span<const float, kBlock> played,
                            std::span<float, kBlock> recorded) {
  estimator_.add(played, recorded);
  follow();
  std::array<int16_t, kBlock> microphone;
  for (size_t i = 0; i < kBlock; ++i) {
    played_[(written_ + i) & (kPlayedLength - 1)] = toInt16(played[i]);
    microphone[i] = toInt16(recorded[i]);
  }
  written_ += kBlock;
  // Before the far end's first delay_ samples, silence went to the speakers.
  std::array<int16_t, kBlock> delayed;
  const size_t start = written_ - kBlock;
  const auto delay = static_cast<size_t>(delay_);
  for (size_t i = 0; i < kBlock; ++i) {
    delayed[i] =
        start + i < delay ? int16_t{0} : played_[(start + i - delay) & (kPlayedLength - 1)];
  }
  std::array<int16_t, kBlock> cleaned;
  speex_echo_cancellation(filter_.get(), microphone.data(), delayed.data(), cleaned.data());
  std::transform(cleaned.begin(), cleaned.end(), recorded.begin(),
                 [](int16_t s) { return static_cast<float>(s) / 32768.0F; });
}

}  // namespace vaskerel
