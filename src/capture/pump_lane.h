// One stream's way from the audio server's real-time thread to 16 kHz samples on the
// capture's timeline: the callback appends the mono mix of what its pacer admits to a
// FIFO; on the work queue the lane drains the FIFO, places the audio on the timeline
// (silence before a late delivery, nothing of what comes too far ahead of the clock) and
// resamples it. The capture has one lane for the applications' audio and, when asked, one
// for the microphone.
//
// Work queue only, but for the callback that callback() returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio_objects/audio_system.h"
#include "pipeline/pacer.h"
#include "pipeline/resampler.h"
#include "pipeline/sample_fifo.h"
#include "pipeline/timeline.h"
#include "platform/expected.h"

namespace vaskerel {

class PumpLane {
 public:
  using Clock = std::chrono::steady_clock;
  // Takes the 16 kHz samples that the lane makes, in order.
  using Emit = std::function<void(std::span<const float>)>;

  // `paceSlack`: as CaptureTiming's; without it the lane keeps no timeline either, and
  // passes on what the stream delivers as it comes. The timeline begins at the capture's
  // start, with silence until the stream first delivers.
  explicit PumpLane(std::optional<double> paceSlack);

  // Sets the lane up for a stream at `rate`: the resampler (kept while the rate stays),
  // a new FIFO (with a wake when `wake`) and pacer, and a new stream on the timeline.
  // The reason when no resampler takes the rate; nothing changed then.
  std::optional<std::string> prepare(double rate, bool wake);
  // The stream's callback, for the FIFO and pacer that prepare() made.
  CaptureCallback callback() const;

  struct Pumped {
    std::span<const float> drained;  // what the stream delivered, as it came
    int64_t fifoOverflow = 0;        // frames the FIFO had no room for
    std::optional<HelperError> error;
  };
  // Drains the FIFO and emits what it held, on the timeline that began at `origin`.
  Pumped run(Clock::time_point origin, const Emit& emit);
  // Emits the silence that the timeline is due at `now`, when nothing came for a while.
  std::optional<HelperError> fill(Clock::time_point origin, Clock::time_point now,
                                  const Emit& emit);
  // Audio kept out since the last call, in 16 kHz samples: ahead of the clock.
  int64_t takeDropped();

  // Arms the FIFO's wake for the input that brings `samples` more 16 kHz samples.
  void wakeFor(int64_t samples);
  int wakeFd() const { return fifo_ ? fifo_->wakeFd() : -1; }

  bool prepared() const { return fifo_ != nullptr; }
  double inputRate() const { return inputRate_; }
  const Resampler* resampler() const { return resampler_.get(); }
  const std::shared_ptr<SampleFIFO>& fifo() const { return fifo_; }

 private:
  std::optional<HelperError> resample(std::span<const float> samples, const Emit& emit);
  std::optional<HelperError> emitSilence(int64_t samples, const Emit& emit);
  void countPacedOut();

  const std::optional<double> paceSlack_;
  Timeline timeline_;
  double inputRate_ = 0.0;
  std::unique_ptr<Resampler> resampler_;
  std::shared_ptr<SampleFIFO> fifo_;  // shared with the stream's callback, as the pacer
  std::shared_ptr<Pacer> pacer_;
  Clock::time_point lastAudio_{};  // the last callback that brought audio
  double droppedOutput_ = 0;       // 16 kHz samples kept out, not yet counted
};

}  // namespace vaskerel
