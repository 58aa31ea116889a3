#include "pipeline/echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace vaskerel {
namespace {

// About 0.75 s of memory for the envelopes' statistics, at 100 blocks a second: after a
// change of delay the estimate moves on within a second, and the AEC's filter has the
// time to learn the new path. With 3 s, 3 s after a change it had not yet done so.
constexpr double kForget = 1.0 / 75;
// Below this correlation the estimate keeps its last value: near-end speech or silence.
constexpr double kMinCorrelation = 0.4;
// The log-energy floor: digital silence is not infinitely far below speech.
constexpr double kEnergyFloor = 1e-7;

constexpr int kBlockMs = 10;
// The estimate is good to a block, and a room's reverberation draws it later than the
// direct sound. A reported delay longer than the true one puts the echo before the start
// of the AEC's filter, where it cannot cancel it at all; a shorter one costs only some of
// the filter's length.
constexpr int kDelayMarginMs = 20;

// The library's Config owns the options it is given and deletes them itself.
template <typename Option>
void setOption(webrtc::Config& config, bool enabled) {
  config.Set<Option>(std::make_unique<Option>(enabled).release());
}

std::string failure(const char* step, int code) {
  return std::string("webrtc-audio-processing: ") + step + " failed (" + std::to_string(code) + ")";
}

double energy(std::span<const float> block) {
  double sum = 0;
  for (float s : block)
    sum += static_cast<double>(s) * s;
  return sum;
}

}  // namespace

void EchoDelayEstimator::add(double playedEnergy, double recordedEnergy) {
  const double x = std::log10(playedEnergy + kEnergyFloor);
  const double y = std::log10(recordedEnergy + kEnergyFloor);
  played_[next_] = x;
  next_ = (next_ + 1) % played_.size();
  playedMean_ += kForget * (x - playedMean_);
  recordedMean_ += kForget * (y - recordedMean_);
  playedVariance_ += kForget * ((x - playedMean_) * (x - playedMean_) - playedVariance_);
  recordedVariance_ += kForget * ((y - recordedMean_) * (y - recordedMean_) - recordedVariance_);
  // covariance_[lag] pairs this microphone block with the far end's block `lag` ago.
  int best = 0;
  for (int lag = 0; lag <= kMaxLag; ++lag) {
    const size_t at = (next_ + played_.size() - 1 - static_cast<size_t>(lag)) % played_.size();
    covariance_[lag] +=
        kForget * ((played_[at] - playedMean_) * (y - recordedMean_) - covariance_[lag]);
    if (covariance_[lag] > covariance_[best]) best = lag;
  }
  const double scale = std::sqrt(playedVariance_ * recordedVariance_);
  if (scale > 0 && covariance_[best] / scale >= kMinCorrelation) lag_ = best;
}

Expected<std::unique_ptr<EchoCanceller>, std::string> EchoCanceller::make() {
  webrtc::Config config;
  setOption<webrtc::ExtendedFilter>(config, true);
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
  delay_.add(energy(played), energy(recorded));
  if (delay_.lag() >= 0) streamDelayMs_ = std::max(0, delay_.lag() * kBlockMs - kDelayMarginMs);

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
