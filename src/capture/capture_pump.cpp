#include "capture/capture_pump.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "messaging/log.h"
#include "protocol/messages.h"
#include "protocol/names.h"

namespace vaskerel {
namespace {

// Only when a FIFO cannot wake the pump: the pump then looks this often.
constexpr auto kFallbackPeriod = std::chrono::milliseconds(100);
// How often the timeline looks for time that no stream delivered.
constexpr auto kFillPeriod = std::chrono::milliseconds(100);
// With the microphone: the samples one lane may hold while the other brings none, before
// the other's are taken for silence (the timeline fills a lane that brings nothing, so only
// a capture without one gets here).
constexpr size_t kPendingLimit = 5 * 16000;

}  // namespace

CapturePump::CapturePump(std::shared_ptr<FrameSender> sender, CaptureReporter& reporter,
                         platform::Queue& queue, std::optional<double> paceSlack)
    : sender_(std::move(sender)),
      reporter_(reporter),
      queue_(queue),
      paceSlack_(paceSlack),
      audio_(paceSlack) {}

void CapturePump::wakeWith(std::function<void()> handler, std::function<void()> filler) {
  onWake_ = std::move(handler);
  onFill_ = std::move(filler);
  watchFifos();
}

void CapturePump::stopWake() {
  wakeSources_.clear();
  wakeTimer_.reset();
  fillTimer_.reset();
}

CapturePump::Clock::time_point CapturePump::origin() {
  if (!origin_) origin_ = Clock::now();
  return *origin_;
}

std::optional<HelperError> CapturePump::prepare(double rate) {
  if (auto reason = audio_.prepare(rate, onWake_ != nullptr)) {
    return HelperError{protocol::stage::kConverter, 0,
                       protocol::resamplerFailedMessage(rate, *reason)};
  }
  (void)origin();
  watchFifos();  // and no longer the old FIFO's wake
  armWakes();
  return std::nullopt;
}

CaptureCallback CapturePump::streamCallback() const {
  return audio_.callback();
}

std::optional<HelperError> CapturePump::prepareMicrophone(
    double rate, std::unique_ptr<EchoCanceller> canceller) {
  auto lane = std::make_unique<PumpLane>(paceSlack_);
  if (auto reason = lane->prepare(rate, onWake_ != nullptr)) {
    return HelperError{protocol::stage::kConverter, 0,
                       protocol::resamplerFailedMessage(rate, *reason)};
  }
  microphone_ = std::move(lane);
  canceller_ = std::move(canceller);
  pendingAudio_.samples.reserve(kPendingLimit + kFrameSamples);
  pendingMicrophone_.samples.reserve(kPendingLimit + kFrameSamples);
  (void)origin();
  watchFifos();
  armWakes();
  return std::nullopt;
}

CaptureCallback CapturePump::microphoneCallback() const {
  return microphone_ ? microphone_->callback() : CaptureCallback{};
}

std::span<const float> CapturePump::run() {
  if (!audio_.prepared()) return {};
  const auto start = origin();
  const auto pumped = audio_.run(start, [this](auto samples) { emitAudio(samples); });
  report(pumped);
  if (microphone_) {
    report(microphone_->run(start, [this](auto samples) { pendingMicrophone_.append(samples); }));
    sendPairs();
  }
  countDropped();
  armWakes();
  return pumped.drained;
}

std::span<const float> CapturePump::fill() {
  const std::span<const float> drained = run();
  if (!audio_.prepared()) return drained;
  const auto start = origin();
  const auto now = Clock::now();
  if (auto error = audio_.fill(start, now, [this](auto samples) { emitAudio(samples); })) {
    reporter_.reportResampleError(*error);
  }
  if (microphone_) {
    if (auto error = microphone_->fill(
            start, now, [this](auto samples) { pendingMicrophone_.append(samples); })) {
      reporter_.reportResampleError(*error);
    }
    sendPairs();
  }
  armWakes();
  return drained;
}

void CapturePump::report(const PumpLane::Pumped& pumped) {
  if (pumped.fifoOverflow >= 1) {
    logLine("dropped " + std::to_string(pumped.fifoOverflow) + " frames (drain too slow)");
  }
  if (pumped.error) reporter_.reportResampleError(*pumped.error);
}

void CapturePump::emitAudio(std::span<const float> samples) {
  if (microphone_) {
    pendingAudio_.append(samples);
  } else {
    sendFrames(samples);
  }
}

void CapturePump::sendFrames(std::span<const float> samples) {
  while (!samples.empty()) {
    const size_t take = std::min((kChunkBytes - frameBytes_) / 2, samples.size());
    writeInt16LittleEndian(samples.first(take), frame_.payload() + frameBytes_);
    frameBytes_ += 2 * take;
    samples = samples.subspan(take);
    if (frameBytes_ < kChunkBytes) return;
    sender_->sendAudio(std::exchange(frame_, AudioFrame(kChunkBytes)));
    frameBytes_ = 0;
  }
}

void CapturePump::sendPairs() {
  auto& audio = pendingAudio_.samples;
  auto& microphone = pendingMicrophone_.samples;
  // One lane far ahead of a silent other: the other's time is silence.
  for (const auto& [ahead, behind] :
       {std::pair{&audio, &microphone}, std::pair{&microphone, &audio}}) {
    if (ahead->size() > kPendingLimit && behind->size() < ahead->size() - kPendingLimit / 2) {
      behind->resize(ahead->size() - kPendingLimit / 2, 0.0F);
    }
  }
  size_t done = 0;
  while (audio.size() - done >= kFrameSamples && microphone.size() - done >= kFrameSamples) {
    float* played = audio.data() + done;
    float* recorded = microphone.data() + done;
    if (canceller_) {
      for (size_t block = 0; block < kFrameSamples; block += EchoCanceller::kBlock) {
        canceller_->process(
            std::span<const float, EchoCanceller::kBlock>(played + block, EchoCanceller::kBlock),
            std::span<float, EchoCanceller::kBlock>(recorded + block, EchoCanceller::kBlock));
      }
    }
    AudioFrame playedFrame(kChunkBytes);
    AudioFrame recordedFrame(kChunkBytes);
    writeInt16LittleEndian(std::span<const float>(played, kFrameSamples), playedFrame.payload());
    writeInt16LittleEndian(std::span<const float>(recorded, kFrameSamples),
                           recordedFrame.payload());
    sender_->sendAudioPair(std::move(playedFrame), std::move(recordedFrame));
    done += kFrameSamples;
  }
  audio.erase(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(done));
  microphone.erase(microphone.begin(), microphone.begin() + static_cast<std::ptrdiff_t>(done));
}

void CapturePump::endFrame(bool send) {
  if (!microphone_) {
    if (send && frameBytes_ > 0) {
      frame_.shorten(frameBytes_);
      sender_->sendAudio(std::exchange(frame_, AudioFrame(kChunkBytes)));
    }
    frameBytes_ = 0;
    return;
  }
  auto& audio = pendingAudio_.samples;
  auto& microphone = pendingMicrophone_.samples;
  const size_t length = std::min(std::max(audio.size(), microphone.size()), kFrameSamples - 1);
  if (send && length > 0) {
    audio.resize(length, 0.0F);
    microphone.resize(length, 0.0F);
    AudioFrame playedFrame(2 * length);
    AudioFrame recordedFrame(2 * length);
    writeInt16LittleEndian(audio, playedFrame.payload());
    writeInt16LittleEndian(microphone, recordedFrame.payload());
    sender_->sendAudioPair(std::move(playedFrame), std::move(recordedFrame));
  }
  audio.clear();
  microphone.clear();
}

void CapturePump::countDropped() {
  const int64_t samples = audio_.takeDropped() + (microphone_ ? microphone_->takeDropped() : 0);
  if (samples < 1) return;
  // In the parent's terms: 16-bit samples at the output rate.
  sender_->countDroppedAudio(2 * samples);
  logLine("dropped " + std::to_string(samples) +
          " samples that came faster than real time (the audio server caught up after a stall)");
}

void CapturePump::armWakes() {
  // The input after which the resampler releases the rest of each lane's next frame.
  if (!microphone_) {
    audio_.wakeFor(static_cast<int64_t>(kChunkBytes - frameBytes_) / 2);
    return;
  }
  audio_.wakeFor(
      static_cast<int64_t>(kFrameSamples - pendingAudio_.samples.size() % kFrameSamples));
  microphone_->wakeFor(
      static_cast<int64_t>(kFrameSamples - pendingMicrophone_.samples.size() % kFrameSamples));
}

// The FIFOs' wakes run the pump, which reads them empty as it drains.
void CapturePump::watchFifos() {
  stopWake();
  if (!onWake_ || !audio_.prepared()) return;
  bool fallback = false;
  for (const PumpLane* lane : {&audio_, microphone_.get()}) {
    if (!lane || !lane->prepared()) continue;
    if (lane->wakeFd() >= 0) {
      auto source = std::make_unique<platform::ReadSource>(queue_, lane->wakeFd(), onWake_);
      if (!source->setupError()) {
        wakeSources_.push_back(std::move(source));
        continue;
      }
    }
    fallback = true;
  }
  if (fallback) {
    logLine("no wake for the audio; pumping every 100 ms");
    wakeTimer_ = platform::Timer::repeating(queue_, kFallbackPeriod, kFallbackPeriod, onWake_);
  }
  if (onFill_ && paceSlack_) {
    fillTimer_ = platform::Timer::repeating(queue_, kFillPeriod, kFillPeriod, onFill_);
  }
}

}  // namespace vaskerel
