#include "capture/capturer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <set>

#include "messaging/log.h"
#include "pipeline/pcm.h"
#include "platform/completion.h"
#include "platform/own_process.h"

namespace vaskerel {
namespace {

// What mixers show for our capture stream.
constexpr const char* kTapName = "Dovrane meeting tap";
constexpr const char* kGlobalTapMessage =
    "no process matched --bundles; tapping all system audio except this helper";
// The format code and flags by which "unsupported tap format" names a format.
constexpr uint32_t kLinearPCM = 0x6C70636D;  // 'lpcm'
constexpr uint32_t kFormatIsFloat = 1u << 0;
constexpr uint32_t kFormatIsNonInterleaved = 1u << 5;
// Zeros or no audio this long while the tapped applications play is reported once.
constexpr double kSilentAfterSeconds = 10.0;
constexpr double kDistantPast = -62135769600.0;  // 0001-01-01, as far back as dates go
// An application that starts sends a burst of notices (its client, streams, ports); the
// watch waits for a pause in them, but a steady stream of them delays it no longer.
constexpr double kNoticeSettleSeconds = 0.3;
// Only when the FIFO cannot wake the pump: the pump then looks this often.
constexpr auto kFallbackPumpPeriod = std::chrono::milliseconds(100);
// The rates that audio hardware runs at. The FIFO holds ten seconds at the rate, so a
// rate beyond them would make an absurd allocation.
constexpr double kMinInputRate = 8000;
constexpr double kMaxInputRate = 384000;

bool supportedRate(double rate) {
  return rate >= kMinInputRate && rate <= kMaxInputRate;
}

std::string unsupportedRateMessage(const char* whose, double rate) {
  return std::string("unsupported sample rate of the ") + whose + ": " + rateText(rate) +
         " Hz (supported: 8000 to 384000 Hz)";
}

bool usableFormat(const CaptureFormat& format) {
  return format.isFloat && format.bitsPerSample == 32 && format.channels > 0 && format.rate > 0;
}

std::string unsupportedFormatMessage(const CaptureFormat& format) {
  const uint32_t flags =
      (format.isFloat ? kFormatIsFloat : 0) | (format.interleaved ? 0 : kFormatIsNonInterleaved);
  return "unsupported tap format: id " + std::to_string(kLinearPCM) + " flags " +
         std::to_string(flags) + " bits " + std::to_string(format.bitsPerSample) + " channels " +
         std::to_string(format.channels) + " rate " + rateText(format.rate);
}

std::string pidList(const std::vector<int32_t>& pids) {
  std::string text = "[";
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(pids[i]);
  }
  return text + "]";
}

}  // namespace

WallClock systemWallClock() {
  return [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
}

Capturer::Capturer(std::shared_ptr<FrameSender> sender, Matcher matcher,
                   std::function<void(const HelperError&)> onFatal, Environment environment)
    : sender_(std::move(sender)),
      matcher_(std::move(matcher)),
      onFatal_(std::move(onFatal)),
      audio_(environment.audio),
      mainQueue_(environment.mainQueue),
      now_(std::move(environment.now)),
      timing_(environment.timing),
      catalog_(environment.audio, environment.processInfo),
      buildTime_(now_()),
      lastOutputCheck_(kDistantPast),
      processNotice_(std::make_shared<ProcessNotice>()),
      workQueue_(std::string(kHelperIdentifier) + ".capture") {
  processNotice_->wake = platform::EventFd::make();
  // Called with the audio server's locks held: a flag, and a write that never blocks.
  audio_.setProcessNotice([notice = processNotice_] {
    if (!notice->fresh.exchange(true)) notice->wake.signal();
  });
}

Capturer::~Capturer() {
  audio_.setProcessNotice({});
  // Timers and sources must go before the queue they fire on. No task can be running
  // here: a running task holds the Capturer.
  pumpSource_.reset();
  pumpTimer_.reset();
  noticeSource_.reset();
  settleTimer_.reset();
  silenceTimer_.reset();
  watchTimer_.reset();
  waitingTimer_.reset();
}

// ---- Main queue

void Capturer::start() {
  waitingTimer_ = platform::Timer::once(mainQueue_, timing_.waiting, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->reportWaiting();
  });
  workQueue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->startOnWorkQueue();
  });
}

void Capturer::reportWaiting() {
  std::string stage;
  std::string source;
  std::vector<int32_t> pids;
  bool running;
  {
    std::lock_guard guard(stateLock_);
    stage = stage_;
    source = pendingSource_;
    pids = pendingPIDs_;
    running = running_;
  }
  waitingTimer_.reset();
  if (running) return;
  Event waiting{{"event", "waiting"}, {"stage", stage}, {"seconds", 3}};
  if (!source.empty()) {
    waiting["source"] = source;
    waiting["processes"] = pids;
  }
  sender_->sendEvent(waiting);
  logLine("still setting up after 3 s, stage " + stage);
}

std::optional<Event> Capturer::stop(bool flush, double timeout) {
  if (waitingTimer_) waitingTimer_->cancel();
  waitingTimer_.reset();
  struct Result {
    platform::Completion done;
    Event cleanup = Event::object();
  };
  auto result = std::make_shared<Result>();
  workQueue_.async([weak = weak_from_this(), result, flush] {
    if (auto self = weak.lock()) {
      self->stopped_ = true;
      self->pumpSource_.reset();
      self->pumpTimer_.reset();
      self->noticeSource_.reset();
      self->settleTimer_.reset();
      self->silenceTimer_.reset();
      self->watchTimer_.reset();
      if (flush && self->ioProcStep_) {
        self->capture_->stop();
        self->pump();
        if (self->frameBytes_ > 0) {
          self->sender_->sendAudio(std::span(self->frame_).first(self->frameBytes_));
        }
      }
      self->frameBytes_ = 0;
      self->teardown();
      result->cleanup = self->cleanupResult_;
    }
    result->done.signal();
  });
  if (!result->done.waitFor(platform::seconds(timeout))) return std::nullopt;
  return result->cleanup;
}

void Capturer::fatal(const HelperError& error) {
  mainQueue_.async([weak = weak_from_this(), error] {
    if (auto self = weak.lock()) self->onFatal_(error);
  });
}

// ---- Work queue: setup

void Capturer::startOnWorkQueue() {
  eventDriven_ = true;
  auto weak = weak_from_this();
  // Before the listing, so that a client that comes meanwhile is noticed.
  if (processNotice_->wake) {
    noticeSource_ =
        std::make_unique<platform::ReadSource>(workQueue_, processNotice_->wake.fd(), [weak] {
          if (auto self = weak.lock()) self->noticeArrived();
        });
    if (noticeSource_->setupError()) noticeSource_.reset();
  }
  if (!noticeSource_) logLine("no wake for the audio server's notices; the watch runs every 5 s");
  setStage("process_list");
  auto targets = findTargets();
  if (!targets) return fatal(targets.error());
  if (auto error = build(targets->clients, targets->pids, std::nullopt)) return fatal(*error);
  reportLeftOut(*targets);
  if (stopped_) return;
  watchTimer_ = platform::Timer::repeating(workQueue_, timing_.watch, timing_.watch, [weak] {
    if (auto self = weak.lock()) self->watchProcesses();
  });
  silenceTimer_ = platform::Timer::repeating(workQueue_, timing_.silence, timing_.silence, [weak] {
    if (auto self = weak.lock()) self->lookForSilence();
  });
}

// The pump runs whenever the FIFO's wake fires; it reads the wake itself.
void Capturer::watchFifo() {
  pumpSource_.reset();
  pumpTimer_.reset();
  if (!eventDriven_ || !fifo_) return;
  auto weak = weak_from_this();
  if (fifo_->wakeFd() >= 0) {
    pumpSource_ = std::make_unique<platform::ReadSource>(workQueue_, fifo_->wakeFd(), [weak] {
      if (auto self = weak.lock()) self->pump();
    });
    if (!pumpSource_->setupError()) return;
    pumpSource_.reset();
  }
  logLine("no wake for the audio; pumping every 100 ms");
  pumpTimer_ =
      platform::Timer::repeating(workQueue_, kFallbackPumpPeriod, kFallbackPumpPeriod, [weak] {
        if (auto self = weak.lock()) self->pump();
      });
}

void Capturer::setStage(const std::string& stage) {
  std::lock_guard guard(stateLock_);
  stage_ = stage;
}

Expected<Targets> Capturer::findTargets() {
  workQueue_.expectCurrent("Capturer::findTargets");
  auto listing = catalog_.list();
  if (!listing) return listing.error();
  std::vector<std::pair<uint64_t, int32_t>> matching;
  for (const auto& process : *listing) {
    if (matcher_.matches(process)) matching.emplace_back(process.id, process.pid);
  }
  std::sort(matching.begin(), matching.end());
  // The clients that came first keep their place; the newest are left out.
  const size_t limit = std::min(matching.size(), audio_.captureClientLimit());
  std::set<int32_t> pids;
  std::set<int32_t> leftOut;
  Targets targets;
  for (size_t i = 0; i < matching.size(); ++i) {
    if (i < limit) {
      targets.clients.push_back(matching[i].first);
      pids.insert(matching[i].second);
    } else {
      leftOut.insert(matching[i].second);
    }
  }
  targets.pids.assign(pids.begin(), pids.end());
  targets.leftOut.assign(leftOut.begin(), leftOut.end());
  return targets;
}

HelperError Capturer::failBuild(std::string stage, AudioStatus status, std::string message) {
  teardown();
  return HelperError{std::move(stage), status, std::move(message)};
}

std::optional<HelperError> Capturer::build(const std::vector<uint64_t>& clients,
                                           const std::vector<int32_t>& pids,
                                           const std::optional<std::string>& restartReason,
                                           std::unique_ptr<AudioCapture> opened) {
  workQueue_.expectCurrent("Capturer::build");
  // No client: everything that reaches the default output, except this process.
  source_ = clients.empty() ? "global" : "process";
  {
    std::lock_guard guard(stateLock_);
    pendingSource_ = source_;
    pendingPIDs_ = pids;
    stage_ = "tap_create";
  }

  if (!opened) {
    auto made = audio_.openCapture(CaptureTarget{clients, kTapName});
    if (!made) {
      const AudioStatus status = made.error().status;
      logLine("cannot open a capture stream: " + statusText(status));
      return HelperError{"tap_create", status,
                         "AudioHardwareCreateProcessTap failed: " + statusText(status)};
    }
    opened = std::move(*made);
  }
  capture_ = std::move(opened);

  setStage("tap_format");
  const CaptureFormat format = capture_->format();
  if (!usableFormat(format)) return failBuild("tap_format", 0, unsupportedFormatMessage(format));
  if (!supportedRate(format.rate)) {
    return failBuild("tap_format", 0, unsupportedRateMessage("tap", format.rate));
  }
  const int64_t channels = format.channels;
  const double rate = format.rate;

  // The stream is the whole device here: nothing to create, and nothing that can fail.
  setStage("aggregate_create");
  aggregateStep_ = true;

  setStage("converter");
  if (!resampler_ || resampler_->inputRate() != rate) {
    auto replacement = Resampler::make(rate);
    if (!replacement) {
      return failBuild("converter", 0,
                       "AVAudioConverter " + rateText(rate) + " Hz \u2192 16000 Hz unavailable");
    }
    resampler_ = std::move(replacement);
  }

  countPacedOut();  // the old stream's, before its pacer goes
  inputRate_ = rate;
  fifo_ = std::make_shared<SampleFIFO>(static_cast<int64_t>(rate * 10.0), eventDriven_);
  pacer_ = timing_.paceSlack ? std::make_shared<Pacer>(rate, *timing_.paceSlack) : nullptr;
  watchFifo();  // and no longer the old FIFO's wake
  armWake();

  setStage("ioproc_create");
  ioProcStep_ = true;

  setStage("device_start");
  // The block runs on the audio server's real-time thread and touches only its FIFO.
  // The pacer keeps a stalled server's backlog out of the FIFO.
  const AudioStatus status =
      capture_->start([fifo = fifo_, pacer = pacer_](const CaptureChunk& chunk) {
        const auto frames = static_cast<int64_t>(chunk.frames);
        const int64_t admitted = pacer ? pacer->admit(frames) : frames;
        if (chunk.interleaved()) {
          fifo->appendDownmix(
              std::span(chunk.planes[0], static_cast<size_t>(admitted) * chunk.channels),
              chunk.channels);
        } else if (chunk.planes.size() == chunk.channels) {
          fifo->appendDownmix(chunk.planes, admitted);
        }
      });
  if (status != kAudioOK) {
    logLine("cannot start the capture stream: " + statusText(status));
    return failBuild("device_start", status, "AudioDeviceStart failed: " + statusText(status));
  }

  tappedClients_ = clients;
  tappedPIDs_ = pids;
  tapChannels_ = channels;
  buildTime_ = now_();
  lastDataTime_.reset();
  zeroRunFrames_ = 0;
  keptEmptyTap_ = false;
  {
    std::lock_guard guard(stateLock_);
    stage_ = "running";
    running_ = true;
  }
  reportStarted(restartReason);
  return std::nullopt;
}

void Capturer::reportStarted(const std::optional<std::string>& restartReason) {
  Event started{{"event", "started"},
                {"source", source_},
                {"processes", tappedPIDs_},
                {"input_rate", std::llround(inputRate_)},
                {"output_rate", static_cast<int64_t>(kOutputRate)},
                {"tap_channels", tapChannels_}};
  if (source_ == "global") started["message"] = kGlobalTapMessage;
  const std::string description = "source " + source_ + ", processes " + pidList(tappedPIDs_) +
                                  ", " + rateText(inputRate_) + " Hz, " +
                                  std::to_string(tapChannels_) + " ch";
  // A client that closes and reopens its stream, or a second client of a captured
  // process, changes nothing that the parent sees.
  if (started == lastStarted_) return logLine("capture goes on unchanged: " + description);
  lastStarted_ = started;
  if (restartReason) started["restart"] = *restartReason;
  sender_->sendEvent(started);
  logLine("capture started: " + description);
}

bool Capturer::retarget(const Targets& targets) {
  if (source_ != "process" || !capture_ || !ioProcStep_) return false;
  const AudioStatus status = capture_->retarget(targets.clients);
  if (status != kAudioOK) {
    logLine("cannot change the captured processes in place: " + statusText(status));
    return false;
  }
  tappedClients_ = targets.clients;
  tappedPIDs_ = targets.pids;
  keptEmptyTap_ = false;
  {
    std::lock_guard guard(stateLock_);
    pendingPIDs_ = targets.pids;
  }
  reportStarted("process_change");
  return true;
}

void Capturer::rebuild(const Targets& targets) {
  logLine("reopening the capture");
  auto opened = audio_.openCapture(CaptureTarget{targets.clients, kTapName});
  if (!opened) {
    logLine("cannot open a capture stream: " + statusText(opened.error().status) +
            "; the capture goes on as it was");
    return reportFailedChange(opened.error().status);
  }
  failedChange_.reset();
  pump();
  teardown();
  if (auto error = build(targets.clients, targets.pids, "process_change", std::move(*opened))) {
    fatal(*error);
  }
}

void Capturer::reportFailedChange(AudioStatus status) {
  if (failedChange_ == status) return;
  failedChange_ = status;
  sender_->sendEvent(errorEvent(HelperError{
      "tap_create", status, "AudioHardwareCreateProcessTap failed: " + statusText(status)}));
}

void Capturer::reportLeftOut(const Targets& targets) {
  std::vector<int32_t> fresh;
  std::set_difference(targets.leftOut.begin(), targets.leftOut.end(), reportedLeftOut_.begin(),
                      reportedLeftOut_.end(), std::back_inserter(fresh));
  // A process that was captured meanwhile is reported again when it is left out again.
  reportedLeftOut_ = targets.leftOut;
  if (fresh.empty()) return;
  const std::string message = "a capture takes at most " +
                              std::to_string(audio_.captureClientLimit()) +
                              " clients; left out: processes " + pidList(fresh);
  logLine(message);
  sender_->sendEvent(errorEvent(HelperError{"tap_create", kAudioFull, message}));
}

// ---- Work queue: teardown

void Capturer::teardown() {
  workQueue_.expectCurrent("Capturer::teardown");
  Event record = Event::object();
  if (capture_) {
    if (ioProcStep_) {
      const AudioStatus stopStatus = capture_->stop();
      if (stopStatus != kAudioOK) logLine("capture stream stop: " + statusText(stopStatus));
      record["ioproc_destroy_status"] = stopStatus;
    }
    const AudioCapture::Closed closed = capture_->close();
    if (closed.status != kAudioOK) logLine("capture stream close: " + statusText(closed.status));
    if (aggregateStep_) {
      record["aggregate_destroy_status"] = closed.status;
      record["aggregate_removed"] = closed.removed;
    }
    record["tap_destroy_status"] = closed.status;
    record["tap_removed"] = closed.removed;
    capture_.reset();
  }
  aggregateStep_ = false;
  ioProcStep_ = false;
  {
    std::lock_guard guard(stateLock_);
    running_ = false;
  }
  if (!record.empty()) {
    cleanupResult_ = record;
    logLine("teardown: " + jsonLine(record));
  }
}

// ---- Work queue: pump and monitors

void Capturer::pump() {
  workQueue_.expectCurrent("Capturer::pump");
  if (!fifo_) return;
  Drained drained = fifo_->drain();
  countPacedOut();
  if (drained.droppedFrames >= 1) {
    logLine("dropped " + std::to_string(drained.droppedFrames) + " frames (drain too slow)");
  }
  const double now = now_();
  if (drained.samples.empty()) {
    armWake();
    return checkSilence(now);
  }
  lastDataTime_ = now;

  const bool allZero = std::all_of(drained.samples.begin(), drained.samples.end(),
                                   [](float sample) { return sample == 0.0f; });
  if (allZero) {
    zeroRunFrames_ += static_cast<int64_t>(drained.samples.size());
  } else {
    sawNonZero_ = true;
    zeroRunFrames_ = 0;
  }

  if (resampler_) {
    auto output = resampler_->process(drained.samples);
    if (output) {
      sendFrames(*output);
    } else if (!reportedResampleError_) {
      reportedResampleError_ = true;
      sender_->sendEvent(errorEvent(output.error()));
    }
  }
  armWake();
  checkSilence(now);
  if (sawNonZero_ || silentSent_) silenceTimer_.reset();
}

void Capturer::countPacedOut() {
  if (!pacer_ || inputRate_ <= 0) return;
  const int64_t frames = pacer_->takeDropped();
  if (frames < 1) return;
  // In the parent's terms: 16-bit samples at the output rate.
  const auto samples = std::llround(static_cast<double>(frames) * kOutputRate / inputRate_);
  sender_->countDroppedAudio(2 * samples);
  logLine("dropped " + std::to_string(frames) +
          " frames that came faster than real time (the audio server caught up after a stall)");
}

void Capturer::sendFrames(std::span<const float> samples) {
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

void Capturer::armWake() {
  // The input after which the resampler hands on the rest of the next frame.
  const int64_t missing = static_cast<int64_t>(frame_.size() - frameBytes_) / 2;
  fifo_->wakeWhenWaiting(resampler_ ? resampler_->inputFor(missing)
                                    : static_cast<int64_t>(std::ceil(static_cast<double>(missing) *
                                                                     inputRate_ / kOutputRate)));
}

void Capturer::lookForSilence() {
  checkSilence(now_());
  // Once sound came or the report went out, nothing here can fire again.
  if (sawNonZero_ || silentSent_) silenceTimer_.reset();
}

void Capturer::checkSilence(double now) {
  if (silentSent_ || sawNonZero_) return;
  if (!(inputRate_ > 0)) return;
  const bool zerosLong = static_cast<double>(zeroRunFrames_) >= inputRate_ * kSilentAfterSeconds;
  const double quietFor = now - lastDataTime_.value_or(buildTime_);
  if (!zerosLong && !(quietFor >= kSilentAfterSeconds)) return;
  if (!(now - lastOutputCheck_ >= 1.0)) return;
  lastOutputCheck_ = now;

  auto listing = catalog_.list();
  if (!listing) return;
  const bool playing = std::any_of(listing->begin(), listing->end(), [&](const AudioProcess& p) {
    if (!p.output) return false;
    if (source_ == "process") {
      return std::find(tappedClients_.begin(), tappedClients_.end(), p.id) != tappedClients_.end();
    }
    return p.pid != ownPID();
  });
  if (!playing) return;

  silentSent_ = true;
  const int seconds = static_cast<int>(kSilentAfterSeconds);
  sender_->sendEvent(Event{{"event", "silent"},
                           {"reason", zerosLong ? "zeros" : "no_audio"},
                           {"seconds", seconds},
                           {"hint", "System Audio Recording permission missing?"}});
  logLine(std::string("silent: ") + (zerosLong ? "only zeros" : "no audio callbacks") + " for " +
          std::to_string(seconds) + " s while output runs");
}

void Capturer::noticeArrived() {
  processNotice_->wake.clear();
  // A check that the settle timer made may have taken the notice already.
  if (!processNotice_->fresh.load()) return;
  checkProcessNotice();
  scheduleNoticeCheck();
}

// The next check comes when the notices have paused for the settling time; a fresh
// notice moves it on.
void Capturer::scheduleNoticeCheck() {
  settleTimer_.reset();
  if (!noticeSince_ || stopped_) return;
  settleTimer_ = platform::Timer::once(workQueue_, timing_.settle, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->checkProcessNotice();
      self->scheduleNoticeCheck();
    }
  });
}

void Capturer::checkProcessNotice() {
  workQueue_.expectCurrent("Capturer::checkProcessNotice");
  const bool fresh = processNotice_->fresh.exchange(false);
  const double now = now_();
  if (fresh && !noticeSince_) noticeSince_ = now;
  if (!noticeSince_ || (fresh && now - *noticeSince_ < kNoticeSettleSeconds)) return;
  noticeSince_.reset();
  watchProcesses();
}

void Capturer::watchProcesses() {
  workQueue_.expectCurrent("Capturer::watchProcesses");
  if (stopped_) return;
  auto targets = findTargets();
  if (!targets) return;
  if (targets->clients.empty()) {
    if (source_ != "process" || keptEmptyTap_) return;
    keptEmptyTap_ = true;
    logLine("no matching process left; keeping the current capture");
    return;
  }
  if (targets->clients != tappedClients_) {
    logLine("process set changed " + pidList(tappedPIDs_) + " \u2192 " + pidList(targets->pids));
    // The same stream goes on where it can, so nothing of a process in both sets is lost.
    if (retarget(*targets)) {
      failedChange_.reset();
    } else {
      rebuild(*targets);
    }
  }
  reportLeftOut(*targets);
}

}  // namespace vaskerel
