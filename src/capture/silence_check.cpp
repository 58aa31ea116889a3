#include "capture/silence_check.h"

#include <algorithm>

namespace vaskerel {
namespace {

constexpr double kDistantPast = -62135769600.0;  // 0001-01-01, as far back as dates go
// The caller lists the server's clients for each silence that is due: not more often.
constexpr double kDueEverySeconds = 1.0;

}  // namespace

SilenceCheck::SilenceCheck(double now) : streamStart_(now), lastDue_(kDistantPast) {}

void SilenceCheck::restart(double now) {
  streamStart_ = now;
  lastAudio_.reset();
  zeroRun_ = 0;
}

void SilenceCheck::observe(std::span<const float> samples, double now) {
  if (samples.empty()) return;
  lastAudio_ = now;
  // Negative zero is silence too: it compares equal to zero.
  if (std::all_of(samples.begin(), samples.end(), [](float sample) { return sample == 0.0f; })) {
    zeroRun_ += static_cast<int64_t>(samples.size());
  } else {
    sawSound_ = true;
    zeroRun_ = 0;
  }
}

std::optional<SilenceReason> SilenceCheck::due(double now, double inputRate) {
  if (finished() || !(inputRate > 0)) return std::nullopt;
  const bool zerosLong = static_cast<double>(zeroRun_) >= inputRate * kSeconds;
  const double quietFor = now - lastAudio_.value_or(streamStart_);
  if (!zerosLong && !(quietFor >= kSeconds)) return std::nullopt;
  if (!(now - lastDue_ >= kDueEverySeconds)) return std::nullopt;
  lastDue_ = now;
  return zerosLong ? SilenceReason::kZeros : SilenceReason::kNoAudio;
}

}  // namespace vaskerel
