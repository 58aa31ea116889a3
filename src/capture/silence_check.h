// Whether a capture has been silent long enough to tell the parent: kSeconds of exact
// zeros, or of no audio at all since the last audio (or the stream's start). It is due at
// most once a second, and reported once; any sound ends it for good. Work queue only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vaskerel {

enum class SilenceReason {
  kZeros,    // the callback runs but delivers only zeros
  kNoAudio,  // no callback delivers anything
};

class SilenceCheck {
 public:
  static constexpr double kSeconds = 10.0;

  explicit SilenceCheck(double now);

  // A capture stream started at `now`.
  void restart(double now);
  // What a pump drained at `now`.
  void observe(std::span<const float> samples, double now);
  // The silence of a stream at `inputRate` to report at `now`, when one is due; the
  // caller reports it if the captured clients are playing, and calls reported().
  std::optional<SilenceReason> due(double now, double inputRate);
  void reported() { reported_ = true; }
  // Once sound came or the report went out, nothing can be due again.
  bool finished() const { return sawSound_ || reported_; }

 private:
  double streamStart_;
  std::optional<double> lastAudio_;
  int64_t zeroRun_ = 0;  // samples
  bool sawSound_ = false;
  bool reported_ = false;
  double lastDue_;
};

}  // namespace vaskerel
