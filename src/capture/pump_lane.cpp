#include "capture/pump_lane.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "pipeline/pcm.h"

namespace vaskerel {
namespace {

// The FIFO holds this much audio at the stream's rate between two drains.
constexpr double kFifoSeconds = 10.0;
// Resampler::make gives no reason, and the rate was checked before: soxr refused it.
constexpr const char* kResamplerRefused = "soxr could not make a resampler for this rate";
// Silence goes through the resampler like audio, so that the signal stays one; in pieces
// of this many samples.
constexpr size_t kSilenceBlock = 1024;
constexpr std::array<float, kSilenceBlock> kSilence{};

double secondsBetween(PumpLane::Clock::time_point from, PumpLane::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

PumpLane::PumpLane(std::optional<double> paceSlack)
    : paceSlack_(paceSlack), timeline_(paceSlack.has_value()) {}

std::optional<std::string> PumpLane::prepare(double rate, bool wake) {
  if (!resampler_ || resampler_->inputRate() != rate) {
    auto replacement = Resampler::make(rate);
    if (!replacement) return kResamplerRefused;
    resampler_ = std::move(replacement);
  }
  countPacedOut();  // the old stream's, before its pacer goes
  inputRate_ = rate;
  fifo_ = std::make_shared<SampleFIFO>(static_cast<int64_t>(rate * kFifoSeconds), wake);
  pacer_ = paceSlack_ ? std::make_shared<Pacer>(rate, *paceSlack_) : nullptr;
  timeline_.startStream(rate);
  return std::nullopt;
}

CaptureCallback PumpLane::callback() const {
  // The server's real-time thread: the callback touches only the FIFO and the pacer,
  // which keeps a stalled server's backlog out of the FIFO.
  return [fifo = fifo_, pacer = pacer_](const CaptureChunk& chunk) {
    const auto now = Clock::now();
    const auto frames = static_cast<int64_t>(chunk.frames);
    const int64_t admitted = pacer ? pacer->admit(frames, now) : frames;
    const int64_t at =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    if (chunk.interleaved()) {
      fifo->appendDownmix(
          std::span(chunk.planes[0], static_cast<size_t>(admitted) * chunk.channels),
          chunk.channels, at);
    } else if (chunk.planes.size() == chunk.channels) {
      fifo->appendDownmix(chunk.planes, admitted, at);
    }
  };
}

PumpLane::Pumped PumpLane::run(Clock::time_point origin, const Emit& emit) {
  Pumped pumped;
  if (!fifo_) return pumped;
  const Drained drained = fifo_->drain();
  countPacedOut();
  pumped.drained = drained.samples;
  pumped.fifoOverflow = drained.droppedFrames;
  std::span<const float> samples = drained.samples;
  if (samples.empty()) return pumped;
  if (paceSlack_ && drained.lastCallbackNanos != 0) {
    const Clock::time_point at{std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(drained.lastCallbackNanos))};
    lastAudio_ = at;
    const auto placement =
        timeline_.place(static_cast<int64_t>(samples.size()), secondsBetween(origin, at));
    if (placement.silence > 0) pumped.error = emitSilence(placement.silence, emit);
    droppedOutput_ += static_cast<double>(placement.dropped) * kOutputRate / inputRate_;
    samples = samples.subspan(static_cast<size_t>(placement.dropped + placement.early));
  }
  if (!pumped.error && !samples.empty()) pumped.error = resample(samples, emit);
  return pumped;
}

std::optional<HelperError> PumpLane::fill(Clock::time_point origin, Clock::time_point now,
                                          const Emit& emit) {
  if (!paceSlack_ || !fifo_) return std::nullopt;
  if (lastAudio_ != Clock::time_point{} &&
      secondsBetween(lastAudio_, now) < Timeline::kFillLagSeconds) {
    return std::nullopt;
  }
  const int64_t silence = timeline_.fill(secondsBetween(origin, now));
  return silence > 0 ? emitSilence(silence, emit) : std::nullopt;
}

int64_t PumpLane::takeDropped() {
  countPacedOut();
  const auto samples = static_cast<int64_t>(std::llround(droppedOutput_));
  droppedOutput_ = 0;
  return samples;
}

void PumpLane::wakeFor(int64_t samples) {
  if (fifo_) fifo_->wakeWhenWaiting(resampler_->inputFor(samples));
}

std::optional<HelperError> PumpLane::resample(std::span<const float> samples, const Emit& emit) {
  const auto output = resampler_->process(samples);
  if (!output) return output.error();
  if (!output->empty()) emit(*output);
  return std::nullopt;
}

std::optional<HelperError> PumpLane::emitSilence(int64_t samples, const Emit& emit) {
  while (samples > 0) {
    const auto take = static_cast<size_t>(std::min<int64_t>(samples, kSilenceBlock));
    if (auto error = resample(std::span(kSilence).first(take), emit)) return error;
    samples -= static_cast<int64_t>(take);
  }
  return std::nullopt;
}

void PumpLane::countPacedOut() {
  if (!pacer_ || inputRate_ <= 0) return;
  const int64_t frames = pacer_->takeDropped();
  if (frames >= 1) droppedOutput_ += static_cast<double>(frames) * kOutputRate / inputRate_;
}

}  // namespace vaskerel
