#include "capture/capture_pump.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "messaging/log.h"
#include "protocol/messages.h"
#include "protocol/names.h"

namespace vaskerel {
namespace {

// The FIFO holds this much audio at the stream's rate between two drains.
constexpr double kFifoSeconds = 10.0;
// Only when the FIFO cannot wake the pump: the pump then looks this often.
constexpr auto kFallbackPeriod = std::chrono::milliseconds(100);
// Resampler::make gives no reason, and the rate was checked before: soxr refused it.
constexpr const char* kResamplerRefused = "soxr could not make a resampler for this rate";

}  // namespace

CapturePump::CapturePump(std::shared_ptr<FrameSender> sender, CaptureReporter& reporter,
                         platform::Queue& queue, std::optional<double> paceSlack)
    : sender_(std::move(sender)), reporter_(reporter), queue_(queue), paceSlack_(paceSlack) {}

void CapturePump::wakeWith(std::function<void()> handler) {
  onWake_ = std::move(handler);
  watchFifo();
}

void CapturePump::stopWake() {
  wakeSource_.reset();
  wakeTimer_.reset();
}

std::optional<HelperError> CapturePump::prepare(double rate) {
  if (!resampler_ || resampler_->inputRate() != rate) {
    auto replacement = Resampler::make(rate);
    if (!replacement) {
      return HelperError{protocol::stage::kConverter, 0,
                         protocol::resamplerFailedMessage(rate, kResamplerRefused)};
    }
    resampler_ = std::move(replacement);
  }
  countPacedOut();  // the old stream's, before its pacer goes
  inputRate_ = rate;
  fifo_ =
      std::make_shared<SampleFIFO>(static_cast<int64_t>(rate * kFifoSeconds), onWake_ != nullptr);
  pacer_ = paceSlack_ ? std::make_shared<Pacer>(rate, *paceSlack_) : nullptr;
  watchFifo();  // and no longer the old FIFO's wake
  armWake();
  return std::nullopt;
}

CaptureCallback CapturePump::streamCallback() const {
  // The server's real-time thread: the callback touches only the FIFO and the pacer,
  // which keeps a stalled server's backlog out of the FIFO.
  return [fifo = fifo_, pacer = pacer_](const CaptureChunk& chunk) {
    const auto frames = static_cast<int64_t>(chunk.frames);
    const int64_t admitted = pacer ? pacer->admit(frames) : frames;
    if (chunk.interleaved()) {
      fifo->appendDownmix(
          std::span(chunk.planes[0], static_cast<size_t>(admitted) * chunk.channels),
          chunk.channels);
    } else if (chunk.planes.size() == chunk.channels) {
      fifo->appendDownmix(chunk.planes, admitted);
    }
  };
}

std::span<const float> CapturePump::run() {
  if (!fifo_) return {};
  const Drained drained = fifo_->drain();
  countPacedOut();
  if (drained.droppedFrames >= 1) {
    logLine("dropped " + std::to_string(drained.droppedFrames) + " frames (drain too slow)");
  }
  if (!drained.samples.empty()) {
    const auto output = resampler_->process(drained.samples);
    if (output) {
      sendFrames(*output);
    } else {
      reporter_.reportResampleError(output.error());
    }
  }
  armWake();
  return drained.samples;
}

void CapturePump::sendFrames(std::span<const float> samples) {
  while (!samples.empty()) {
    const size_t take = std::min((frame_.size() - frameBytes_) / 2, samples.size());
    writeInt16LittleEndian(samples.first(take), frame_.data() + frameBytes_);
    frameBytes_ += 2 * take;
    samples = samples.subspan(take);
    if (frameBytes_ < frame_.size()) return;
    sender_->sendAudio(frame_);
    frameBytes_ = 0;
  }
}

void CapturePump::endFrame(bool send) {
  if (send && frameBytes_ > 0) sender_->sendAudio(std::span(frame_).first(frameBytes_));
  frameBytes_ = 0;
}

void CapturePump::countPacedOut() {
  if (!pacer_ || inputRate_ <= 0) return;
  const int64_t frames = pacer_->takeDropped();
  if (frames < 1) return;
  // In the parent's terms: 16-bit samples at the output rate.
  const auto samples = std::llround(static_cast<double>(frames) * kOutputRate / inputRate_);
  sender_->countDroppedAudio(2 * samples);
  logLine("dropped " + std::to_string(frames) +
          " frames that came faster than real time (the audio server caught up after a stall)");
}

void CapturePump::armWake() {
  // The input after which the resampler releases the rest of the next frame.
  const auto missing = static_cast<int64_t>(frame_.size() - frameBytes_) / 2;
  fifo_->wakeWhenWaiting(resampler_->inputFor(missing));
}

// The FIFO's wake runs the pump, which reads the wake empty as it drains.
void CapturePump::watchFifo() {
  stopWake();
  if (!onWake_ || !fifo_) return;
  if (fifo_->wakeFd() >= 0) {
    wakeSource_ = std::make_unique<platform::ReadSource>(queue_, fifo_->wakeFd(), onWake_);
    if (!wakeSource_->setupError()) return;
    wakeSource_.reset();
  }
  logLine("no wake for the audio; pumping every 100 ms");
  wakeTimer_ = platform::Timer::repeating(queue_, kFallbackPeriod, kFallbackPeriod, onWake_);
}

}  // namespace vaskerel
