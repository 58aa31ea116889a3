#include "pipeline/echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace vaskerel {
namespace {

// About a second of memory at kLagRate: after a change of delay the new peak overtakes the
// old within some 0.7 s, and the AEC's filter has the time to learn the new path.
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
constexpr int kDecisionInterval = EchoDelayEstimator::kLagRate / 100;  // every 10 ms

// A reported delay longer than the true one puts the echo before the start
// of the AEC's filter, where it cannot cancel it at all; a shorter one costs only some of
// the filter's length. The margin covers the AEC's own block of 4 ms and the estimate's
// wobble between a direct sound and its first reflections.
constexpr int kDelayMarginMs = 10;

// The library's Config owns the options it is given and deletes them itself.
template <typename Option>
void setOption(webrtc::Config& config, bool enabled) {
  config.Set<Option>(std::make_unique<Option>(enabled).release());
}

std::string failure(const char* step, int code) {
  return std::string("webrtc-audio-processing: ") + step + " failed (" + std::to_string(code) + ")";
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
  // The newest is at next_ + kHistory - 1: lag 0.
  const float* newest = played_.data() + next_ + kHistory - 1;
  const float weighted = kForget * recorded;
  for (size_t lag = 0; lag < kHistory; ++lag)
    covariance_[lag] += weighted * *(newest - lag) - kForget * covariance_[lag];
  if (++sinceDecision_ >= kDecisionInterval) {
    sinceDecision_ = 0;
    decide();
  }
}

void EchoDelayEstimator::decide() {
  if (recordedPower_ < kPowerFloor) return;
  const float* power = playedPower_.data() + next_ + kHistory - 1;
  // Squared normalized correlations, signed: no square root per lag.
  std::array<float, kHistory> score;
  size_t best = 0;
  for (size_t lag = 0; lag < kHistory; ++lag) {
    const float p = *(power - lag);
    const float c = covariance_[lag];
    score[lag] = p < kPowerFloor ? 0.0F : c * std::abs(c) / (p * recordedPower_);
    if (score[lag] > score[best]) best = lag;
  }
  if (score[best] < kMinCorrelation * kMinCorrelation) return;
  float rival = 0;
  for (size_t lag = 0; lag < kHistory; ++lag) {
    if (lag + kNeighbours < best || lag > best + kNeighbours) rival = std::max(rival, score[lag]);
  }
  if (rival > kRival * kRival * score[best]) return;
  lag_ = static_cast<int>(best);
}

Expected<std::unique_ptr<EchoCanceller>, std::string> EchoCanceller::make() {
  webrtc::Config config;
  setOption<webrtc::ExtendedFilter>(config, false);
  setOption<webrtc::DelayAgnostic>(config, false);
  // On by default, and it would move the input's level.
  setOption<webrtc::ExperimentalAgc>(config, false);
  setOption<webrtc::ExperimentalNs>(config, false);
  Processing processing(webrtc::AudioProcessing::Create(config));
  if (!processing) return std::string("webrtc-audio-processing: no processing module");

  const webrtc::StreamConfig mono(kRate, 1);
  webrtc::ProcessingConfig streams;
  streams.input_stream() = mono;
  streams.output_stream() = mono;
  streams.reverse_input_stream() = mono;
  streams.reverse_output_stream() = mono;
  if (int rc = processing->Initialize(streams); rc != webrtc::AudioProcessing::kNoError)
    return failure("initialisation", rc);

  webrtc::EchoCancellation* aec = processing->echo_cancellation();
  // Both streams come from one audio server's clock: nothing drifts.
  if (int rc = aec->enable_drift_compensation(false); rc != webrtc::AudioProcessing::kNoError)
    return failure("drift compensation", rc);
  // The level of the non-linear stage after the filter: the lowest takes least of the
  // near-end voice while both sides speak, and the filter alone removes most of the echo.
  if (int rc = aec->set_suppression_level(webrtc::EchoCancellation::kLowSuppression);
      rc != webrtc::AudioProcessing::kNoError)
    return failure("suppression level", rc);
  if (int rc = aec->Enable(true); rc != webrtc::AudioProcessing::kNoError)
    return failure("echo cancellation", rc);
  if (int rc = processing->gain_control()->Enable(false); rc != webrtc::AudioProcessing::kNoError)
    return failure("gain control", rc);
  if (int rc = processing->noise_suppression()->Enable(false);
      rc != webrtc::AudioProcessing::kNoError)
    return failure("noise suppression", rc);
  // Below the voice: a microphone's rumble and offset, which the adaptive filter would
  // otherwise spend itself on.
  if (int rc = processing->high_pass_filter()->Enable(true);
      rc != webrtc::AudioProcessing::kNoError)
    return failure("high-pass filter", rc);
  return std::make_unique<EchoCanceller>(Key{}, std::move(processing));
}

EchoCanceller::EchoCanceller(Key, Processing processing) : processing_(std::move(processing)) {}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::process(std::span<const float, kBlock> played,
                            std::span<float, kBlock> recorded) {
  delay_.add(played, recorded);
  if (delay_.lag() >= 0)
    streamDelayMs_ = std::max(0, static_cast<int>(std::lround(delay_.lagMs())) - kDelayMarginMs);

  const webrtc::StreamConfig mono(kRate, 1);
  const float* playedIn[] = {played.data()};
  float* playedOut[] = {playedOut_.data()};
  processing_->ProcessReverseStream(playedIn, mono, mono, playedOut);
  processing_->set_stream_delay_ms(streamDelayMs_);
  std::array<float, kBlock> cleaned;
  const float* recordedIn[] = {recorded.data()};
  float* cleanedOut[] = {cleaned.data()};
  if (processing_->ProcessStream(recordedIn, mono, mono, cleanedOut) ==
      webrtc::AudioProcessing::kNoError)
    std::transform(cleaned.begin(), cleaned.end(), recorded.begin(),
                   [](float x) { return std::clamp(x, -1.0f, 1.0f); });
}

}  // namespace vaskerel
