#include "capture/capturer.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "pipeline/pcm.h"
#include "platform/own_process.h"
#include "audio_objects/properties.h"
#include "messaging/log.h"
#include "pipeline/pcm.h"
#include "platform/completion.h"
#include "platform/uuid.h"

namespace vaskerel {
namespace {

constexpr const char* kTapName = "Dovrane meeting tap";
constexpr const char* kAggregateName = "Dovrane Meeting Tap";
constexpr const char* kGlobalTapMessage =
    "no process matched --bundles; tapping all system audio except this helper";
constexpr const char* kPermissionHint =
    "coreaudiod is waiting for the System Audio Recording permission (prompt pending?)";
// Zeros or no audio this long while the tapped applications play is reported once.
constexpr double kSilentAfterSeconds = 10.0;
constexpr double kDistantPast = -62135769600.0;  // 0001-01-01, as far back as dates go
// An application that starts sends a burst of notices (its client, streams, ports); the
// watch waits for a tick without one, but a steady stream of them delays it no longer.
constexpr double kNoticeSettleSeconds = 0.3;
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
      hardware_(environment.hardware),
      mainQueue_(environment.mainQueue),
      now_(std::move(environment.now)),
      timing_(environment.timing),
      catalog_(environment.hardware, environment.processInfo),
      buildTime_(now_()),
      lastOutputCheck_(kDistantPast),
      workQueue_(std::string(kHelperIdentifier) + ".audio.capture") {
  hardware_.setProcessNotice([notice = processNotice_] { notice->store(true); });
}

Capturer::~Capturer() {
  hardware_.setProcessNotice({});
  // Timers must go before the queue they fire on. No task can be running here: a
  // running task holds the Capturer.
  tickTimer_.reset();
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
  if (stage == "ioproc_create") waiting["hint"] = kPermissionHint;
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
      self->tickTimer_.reset();
      self->watchTimer_.reset();
      if (flush && self->ioProcID_) {
        self->hardware_.deviceStop(self->aggregateID_, *self->ioProcID_);
        self->tick();
        if (!self->pending_.empty()) self->sender_->sendAudio(self->pending_);
      }
      self->pending_.clear();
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
  setStage("process_list");
  auto targets = findTargets();
  if (!targets) return fatal(targets.error());
  if (auto error = build(targets->objects, targets->pids, std::nullopt)) return fatal(*error);
  if (stopped_) return;
  auto weak = weak_from_this();
  tickTimer_ = platform::Timer::repeating(workQueue_, timing_.tick, timing_.tick, [weak] {
    if (auto self = weak.lock()) {
      self->tick();
      self->checkProcessNotice();
    }
  });
  watchTimer_ = platform::Timer::repeating(workQueue_, timing_.watch, timing_.watch, [weak] {
    if (auto self = weak.lock()) self->watchProcesses();
  });
}

void Capturer::setStage(const std::string& stage) {
  std::lock_guard guard(stateLock_);
  stage_ = stage;
}

Expected<Targets> Capturer::findTargets() {
  auto listing = catalog_.list(false);
  if (!listing) return listing.error();
  std::vector<AudioProcess> kept;
  for (auto& process : *listing) {
    if (matcher_.matches(process)) kept.push_back(std::move(process));
  }
  std::sort(kept.begin(), kept.end(),
            [](const AudioProcess& a, const AudioProcess& b) { return a.objectID < b.objectID; });
  Targets targets;
  std::set<int32_t> pids;
  for (const auto& process : kept) {
    targets.objects.push_back(process.objectID);
    pids.insert(process.pid);
  }
  targets.pids.assign(pids.begin(), pids.end());
  return targets;
}

HelperError Capturer::failBuild(std::string stage, OSStatus status, std::string message) {
  teardown();
  return HelperError{std::move(stage), status, std::move(message)};
}

std::optional<HelperError> Capturer::build(const std::vector<AudioObjectID>& objects,
                                           const std::vector<int32_t>& pids,
                                           const std::optional<std::string>& restartReason) {
  TapDescription description;
  if (!objects.empty()) {
    description.kind = TapDescription::Kind::kMixdownOfProcesses;
    description.processes = objects;
    source_ = "process";
  } else {
    description.kind = TapDescription::Kind::kGlobalExcludingProcesses;
    if (auto own = processObject(hardware_, ownPID())) description.processes = {*own};
    source_ = "global";
  }
  description.name = kTapName;
  description.uuid = platform::newUUID();
  description.isPrivate = true;
  description.muteBehavior = 0;
  {
    std::lock_guard guard(stateLock_);
    pendingSource_ = source_;
    pendingPIDs_ = pids;
    stage_ = "tap_create";
  }

  AudioObjectID tap = kAudioObjectUnknown;
  const OSStatus tapStatus = hardware_.createProcessTap(description, &tap);
  if (tapStatus != 0 || tap == kAudioObjectUnknown) {
    return HelperError{"tap_create", tapStatus,
                       "AudioHardwareCreateProcessTap failed: " + statusText(tapStatus)};
  }
  tapID_ = tap;
  const std::string tapUID =
      readString(hardware_, tapID_, kAudioTapPropertyUID).value_or(description.uuid);

  setStage("tap_format");
  auto format =
      readScalar<AudioStreamBasicDescription>(hardware_, tapID_, kAudioTapPropertyFormat, {});
  if (!format) {
    const OSStatus status = format.error().status;
    return failBuild("tap_format", status,
                     "kAudioTapPropertyFormat unavailable: " + statusText(status));
  }
  const AudioStreamBasicDescription& f = *format;
  if (f.mFormatID != kAudioFormatLinearPCM || (f.mFormatFlags & kAudioFormatFlagIsFloat) == 0 ||
      f.mBitsPerChannel != 32 || f.mChannelsPerFrame == 0 || !(f.mSampleRate > 0)) {
    return failBuild("tap_format", 0,
                     "unsupported tap format: id " + std::to_string(f.mFormatID) + " flags " +
                         std::to_string(f.mFormatFlags) + " bits " +
                         std::to_string(f.mBitsPerChannel) + " channels " +
                         std::to_string(f.mChannelsPerFrame) + " rate " + rateText(f.mSampleRate));
  }
  if (!supportedRate(f.mSampleRate)) {
    return failBuild("tap_format", 0, unsupportedRateMessage("tap", f.mSampleRate));
  }
  const int64_t tapChannels = f.mChannelsPerFrame;
  double rate = f.mSampleRate;

  setStage("aggregate_create");
  OSStatus status = createAggregate(tapUID, false);
  if (status != 0) {
    logLine("tap-only aggregate refused (" + statusText(status) +
            "); retrying with the output device");
    status = createAggregate(tapUID, true);
  }
  if (status != 0 || aggregateID_ == kAudioObjectUnknown) {
    return failBuild("aggregate_create", status,
                     "AudioHardwareCreateAggregateDevice failed: " + statusText(status));
  }

  if (auto nominal =
          readScalar<double>(hardware_, aggregateID_, kAudioDevicePropertyNominalSampleRate, 0.0);
      nominal && *nominal > 0 && *nominal != rate) {
    if (!supportedRate(*nominal)) {
      return failBuild("tap_format", 0, unsupportedRateMessage("aggregate device", *nominal));
    }
    logLine("aggregate runs at " + rateText(*nominal) + " Hz, tap format says " + rateText(rate) +
            " Hz; using " + rateText(*nominal));
    rate = *nominal;
  }

  setStage("converter");
  if (!resampler_ || resampler_->inputRate() != rate) {
    auto replacement = Resampler::make(rate);
    if (!replacement) {
      return failBuild("converter", 0,
                       "AVAudioConverter " + rateText(rate) + " Hz \u2192 16000 Hz unavailable");
    }
    resampler_ = std::move(replacement);
  }

  inputRate_ = rate;
  fifo_ = std::make_shared<SampleFIFO>(static_cast<int64_t>(rate * 10.0));

  setStage("ioproc_create");
  AudioDeviceIOProcID proc = 0;
  // The block runs on the audio system's real-time thread and touches only its FIFO.
  AudioDeviceIOBlock block = [fifo = fifo_, tapChannels](
                                 const AudioTimeStamp&, const AudioBufferList& input,
                                 const AudioTimeStamp&, AudioBufferList&, const AudioTimeStamp&) {
    fifo->appendDownmix(input, tapChannels);
  };
  status = hardware_.createIOProcIDWithBlock(&proc, aggregateID_, std::move(block));
  if (status != 0 || proc == 0) {
    return failBuild("ioproc_create", status,
                     "AudioDeviceCreateIOProcIDWithBlock failed: " + statusText(status));
  }
  ioProcID_ = proc;

  setStage("device_start");
  status = hardware_.deviceStart(aggregateID_, proc);
  if (status != 0) {
    return failBuild("device_start", status, "AudioDeviceStart failed: " + statusText(status));
  }

  tappedObjects_ = objects;
  tappedPIDs_ = pids;
  buildTime_ = now_();
  lastDataTime_.reset();
  zeroRunFrames_ = 0;
  keptEmptyTap_ = false;
  {
    std::lock_guard guard(stateLock_);
    stage_ = "running";
    running_ = true;
  }

  Event started{{"event", "started"},
                {"source", source_},
                {"processes", pids},
                {"input_rate", std::llround(rate)},
                {"output_rate", static_cast<int64_t>(kOutputRate)},
                {"tap_channels", tapChannels}};
  if (source_ == "global") started["message"] = kGlobalTapMessage;
  if (restartReason) started["restart"] = *restartReason;
  sender_->sendEvent(started);
  logLine("capture started: source " + source_ + ", processes " + pidList(pids) + ", " +
          rateText(rate) + " Hz, " + std::to_string(tapChannels) + " ch, tap " +
          std::to_string(tapID_) + ", aggregate " + std::to_string(aggregateID_));
  return std::nullopt;
}

OSStatus Capturer::createAggregate(const std::string& tapUID, bool withOutputDevices) {
  AggregateDescription description;
  description.name = kAggregateName;
  description.uid = std::string(kHelperIdentifier) + ".audio.aggregate." + platform::newUUID();
  description.isPrivate = true;
  description.isStacked = false;
  description.taps = {AggregateSubTap{tapUID, true}};
  if (withOutputDevices) {
    auto device = readScalar<uint32_t>(hardware_, kAudioObjectSystemObject,
                                       kAudioHardwarePropertyDefaultSystemOutputDevice, 0);
    if (!device || *device == 0) return kAudioHardwareBadDeviceError;
    auto uid = readString(hardware_, *device, kAudioDevicePropertyDeviceUID);
    if (!uid) return kAudioHardwareBadDeviceError;
    description.mainSubdevice = *uid;
    description.subdevices = {*uid};
  }
  AudioObjectID device = kAudioObjectUnknown;
  const OSStatus status = hardware_.createAggregateDevice(description, &device);
  if (status == 0) aggregateID_ = device;
  return status;
}

// ---- Work queue: teardown

void Capturer::teardown() {
  Event record = Event::object();
  if (ioProcID_) {
    const OSStatus stopStatus = hardware_.deviceStop(aggregateID_, *ioProcID_);
    const OSStatus destroyStatus = hardware_.destroyIOProcID(aggregateID_, *ioProcID_);
    if (stopStatus != 0 || destroyStatus != 0) {
      logLine("IOProc stop " + statusText(stopStatus) + ", destroy " + statusText(destroyStatus));
    }
    record["ioproc_destroy_status"] = destroyStatus;
    ioProcID_.reset();
  }
  if (aggregateID_ != kAudioObjectUnknown) {
    const AudioObjectID device = aggregateID_;
    const OSStatus status = hardware_.destroyAggregateDevice(device);
    if (status != 0) logLine("AudioHardwareDestroyAggregateDevice: " + statusText(status));
    aggregateID_ = kAudioObjectUnknown;
    record["aggregate_removed"] = waitUntilUnlisted(device, kAudioHardwarePropertyDevices);
    record["aggregate_destroy_status"] = status;
  }
  if (tapID_ != kAudioObjectUnknown) {
    const AudioObjectID tap = tapID_;
    const OSStatus status = hardware_.destroyProcessTap(tap);
    if (status != 0) logLine("AudioHardwareDestroyProcessTap: " + statusText(status));
    tapID_ = kAudioObjectUnknown;
    record["tap_removed"] = waitUntilUnlisted(tap, kAudioHardwarePropertyTapList);
    record["tap_destroy_status"] = status;
  }
  {
    std::lock_guard guard(stateLock_);
    running_ = false;
  }
  if (!record.empty()) {
    cleanupResult_ = record;
    logLine("teardown: " + jsonLine(record));
  }
}

bool Capturer::waitUntilUnlisted(AudioObjectID object, uint32_t listSelector) {
  // A monotonic deadline: the wait must not stretch or shrink when the wall clock jumps.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    auto list = readObjectList(hardware_, kAudioObjectSystemObject, listSelector);
    if (!list) return false;
    if (std::find(list->begin(), list->end(), object) == list->end()) return true;
    ::usleep(10000);
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// ---- Work queue: pump and monitors

void Capturer::tick() {
  if (!fifo_) return;
  Drained drained = fifo_->drain();
  if (drained.droppedFrames >= 1) {
    logLine("dropped " + std::to_string(drained.droppedFrames) + " frames (drain too slow)");
  }
  const double now = now_();
  if (drained.samples.empty()) return checkSilence(now);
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
      appendInt16LittleEndian(*output, pending_);
    } else if (!reportedResampleError_) {
      reportedResampleError_ = true;
      sender_->sendEvent(errorEvent(output.error()));
    }
  }

  size_t sent = 0;
  while (pending_.size() - sent >= static_cast<size_t>(kChunkBytes)) {
    sender_->sendAudio(std::span<const uint8_t>(pending_.data() + sent, kChunkBytes));
    sent += kChunkBytes;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent));
  checkSilence(now);
}

void Capturer::checkSilence(double now) {
  if (silentSent_ || sawNonZero_) return;
  if (!(inputRate_ > 0)) return;
  const bool zerosLong = static_cast<double>(zeroRunFrames_) >= inputRate_ * kSilentAfterSeconds;
  const double quietFor = now - lastDataTime_.value_or(buildTime_);
  if (!zerosLong && !(quietFor >= kSilentAfterSeconds)) return;
  if (!(now - lastOutputCheck_ >= 1.0)) return;
  lastOutputCheck_ = now;

  bool playing = false;
  if (source_ == "process") {
    playing = std::any_of(tappedObjects_.begin(), tappedObjects_.end(), [&](AudioObjectID object) {
      return isRunning(hardware_, object, kAudioProcessPropertyIsRunningOutput);
    });
  } else {
    auto listing = catalog_.list(true);
    if (!listing) return;
    playing = std::any_of(listing->begin(), listing->end(), [](const AudioProcess& process) {
      return process.pid != ownPID() && process.output;
    });
  }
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

void Capturer::checkProcessNotice() {
  const bool fresh = processNotice_->exchange(false);
  const double now = now_();
  if (fresh && !noticeSince_) noticeSince_ = now;
  if (!noticeSince_ || (fresh && now - *noticeSince_ < kNoticeSettleSeconds)) return;
  noticeSince_.reset();
  watchProcesses();
}

void Capturer::watchProcesses() {
  if (stopped_) return;
  auto targets = findTargets();
  if (!targets) return;
  if (targets->objects.empty()) {
    if (source_ != "process" || keptEmptyTap_) return;
    keptEmptyTap_ = true;
    logLine("no matching process left; keeping the current tap");
    return;
  }
  const std::set<AudioObjectID> wanted(targets->objects.begin(), targets->objects.end());
  const std::set<AudioObjectID> tapped(tappedObjects_.begin(), tappedObjects_.end());
  if (wanted == tapped) return;
  logLine("process set changed " + pidList(tappedPIDs_) + " \u2192 " + pidList(targets->pids) +
          "; rebuilding the tap");
  tick();
  teardown();
  if (auto error = build(targets->objects, targets->pids, "process_change")) fatal(*error);
}

}  // namespace vaskerel
