#include "capture/capture_session.h"

#include <algorithm>
#include <set>

#include "messaging/log.h"
#include "platform/own_process.h"
#include "protocol/messages.h"
#include "protocol/names.h"

namespace vaskerel {
namespace {

namespace stage = protocol::stage;

// What mixers show for our capture stream.
constexpr const char* kStreamName = "Dovrane meeting tap";
// The rates that audio hardware runs at. The FIFO holds ten seconds at the rate, so a
// rate beyond them would make an absurd allocation.
constexpr double kMinInputRate = 8000;
constexpr double kMaxInputRate = 384000;
constexpr const char* kRestartReason = "process_change";

std::string openFailure(const AudioError& error) {
  return protocol::openFailedMessage(error) + " (" + statusText(error.status) + ")";
}

}  // namespace

WallClock systemWallClock() {
  return [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
}

CaptureSession::CaptureSession(Matcher matcher, Parts parts, Hooks hooks, WallClock now,
                               CaptureTiming timing, bool matchedOnly)
    : matcher_(std::move(matcher)),
      audio_(parts.audio),
      queue_(parts.queue),
      pump_(parts.pump),
      reporter_(parts.reporter),
      silence_(parts.silence),
      hooks_(std::move(hooks)),
      now_(std::move(now)),
      timing_(timing),
      matchedOnly_(matchedOnly),
      catalog_(parts.audio, parts.processInfo),
      notices_(parts.audio, parts.queue, now_, timing_.settle, hooks_.guard,
               [this] { watchProcesses(); }) {}

bool CaptureSession::begin() {
  // Before the first listing, so that a client that comes meanwhile is noticed.
  notices_.listen();
  reporter_.setStage(stage::kProcessList);
  auto targets = findTargets();
  if (!targets) {
    hooks_.fatal(targets.error());
    return false;
  }
  if (matchedOnly_ && targets->clients.empty()) {
    awaitingMatch_ = true;
    reporter_.reportAwaitingMatch(matcher_.entries());
  } else if (!startFirst(*targets)) {
    return false;
  }
  if (stopped_) return false;
  watchTimer_ = platform::Timer::repeating(queue_, timing_.watch, timing_.watch,
                                           hooks_.guard([this] { watchProcesses(); }));
  return true;
}

bool CaptureSession::startFirst(const Targets& targets) {
  if (hooks_.beforeFirstStart) {
    if (auto error = hooks_.beforeFirstStart()) {
      hooks_.fatal(*error);
      return false;
    }
  }
  if (auto error = build(targets.clients, targets.pids, std::nullopt)) {
    hooks_.fatal(*error);
    return false;
  }
  reportLeftOut(targets);
  return true;
}

void CaptureSession::stop() {
  stopped_ = true;
  notices_.stop();
  watchTimer_.reset();
}

Expected<Targets> CaptureSession::findTargets() {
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

// ---- Open, start, close

std::optional<HelperError> CaptureSession::build(const std::vector<uint64_t>& clients,
                                                 const std::vector<int32_t>& pids,
                                                 const std::optional<std::string>& restartReason,
                                                 std::unique_ptr<AudioCapture> opened) {
  // No client: everything that reaches the default output, except this process.
  global_ = clients.empty();
  reporter_.setTargets(global_, pids);
  reporter_.setStage(stage::kTapCreate);
  if (!opened) {
    auto made = audio_.openCapture(CaptureTarget{clients, kStreamName});
    if (!made) {
      logLine(openFailure(made.error()));
      return HelperError{stage::kTapCreate, made.error().status,
                         protocol::openFailedMessage(made.error())};
    }
    opened = std::move(*made);
  }
  capture_ = std::move(opened);
  progress_ = StreamProgress::kOpened;

  reporter_.setStage(stage::kTapFormat);
  const CaptureFormat format = capture_->format();
  if (auto error = checkFormat(format)) return failBuild(std::move(*error));
  // The protocol's next step has nothing to create: the stream is all there is.
  reporter_.setStage(stage::kAggregateCreate);
  progress_ = StreamProgress::kFormatAccepted;

  reporter_.setStage(stage::kConverter);
  if (auto error = pump_.prepare(format.rate)) return failBuild(std::move(*error));

  // Nor is there a callback object to create: the stream takes the callback as it starts.
  reporter_.setStage(stage::kIOProcCreate);
  reporter_.setStage(stage::kDeviceStart);
  progress_ = StreamProgress::kStartCalled;
  const AudioStatus status = capture_->start(pump_.streamCallback());
  if (status != kAudioOK) {
    logLine("cannot start the capture stream: " + statusText(status));
    return failBuild(
        HelperError{stage::kDeviceStart, status, protocol::startFailedMessage(status)});
  }

  capturedClients_ = clients;
  capturedPIDs_ = pids;
  channels_ = format.channels;
  silence_.restart(now_());
  keptEmptyCapture_ = false;
  reporter_.setRunning(true);
  reporter_.reportStarted(running(), restartReason);
  return std::nullopt;
}

// Only 32-bit float samples, at a rate that audio hardware runs at.
std::optional<HelperError> CaptureSession::checkFormat(const CaptureFormat& format) {
  if (!format.isFloat || format.bitsPerSample != 32 || format.channels == 0 || !(format.rate > 0)) {
    return HelperError{stage::kTapFormat, 0, protocol::unsupportedFormatMessage(format)};
  }
  if (!(format.rate >= kMinInputRate && format.rate <= kMaxInputRate)) {
    return HelperError{stage::kTapFormat, 0,
                       "unsupported sample rate of the capture stream: " + rateText(format.rate) +
                           " Hz (supported: 8000 to 384000 Hz)"};
  }
  return std::nullopt;
}

HelperError CaptureSession::failBuild(HelperError error) {
  teardown();
  return error;
}

RunningCapture CaptureSession::running() const {
  return RunningCapture{global_, capturedPIDs_, pump_.inputRate(), channels_};
}

void CaptureSession::stopCallback() {
  if (streaming()) capture_->stop();
}

void CaptureSession::teardown() {
  if (capture_) {
    StreamTeardown done{progress_};
    if (progress_ == StreamProgress::kStartCalled) {
      done.stopStatus = capture_->stop();
      if (done.stopStatus != kAudioOK)
        logLine("capture stream stop: " + statusText(done.stopStatus));
    }
    done.closed = capture_->close();
    if (done.closed.status != kAudioOK) {
      logLine("capture stream close: " + statusText(done.closed.status));
    }
    capture_.reset();
    lastTeardown_ = done;
    logLine("teardown: " + jsonLine(cleanupRecord(done)));
  }
  reporter_.setRunning(false);
}

// ---- The process watch

void CaptureSession::watchProcesses() {
  if (stopped_) return;
  auto targets = findTargets();
  if (!targets) return;
  if (awaitingMatch_) {
    if (targets->clients.empty()) return;
    awaitingMatch_ = false;
    logLine("a matching process came: " + pidList(targets->pids));
    startFirst(*targets);
    return;
  }
  if (targets->clients.empty()) {
    if (global_ || keptEmptyCapture_) return;
    keptEmptyCapture_ = true;
    logLine("no matching process left; keeping the current capture");
    return;
  }
  if (targets->clients != capturedClients_) {
    logLine("process set changed " + pidList(capturedPIDs_) + " \u2192 " + pidList(targets->pids));
    // The same stream continues where it can, so nothing of a process in both sets is lost.
    if (retarget(*targets)) {
      reporter_.changeWorked();
    } else {
      rebuild(*targets);
    }
  }
  reportLeftOut(*targets);
}

bool CaptureSession::retarget(const Targets& targets) {
  if (global_ || !streaming()) return false;
  const AudioStatus status = capture_->retarget(targets.clients);
  if (status != kAudioOK) {
    logLine("cannot change the captured processes in place: " + statusText(status));
    return false;
  }
  capturedClients_ = targets.clients;
  capturedPIDs_ = targets.pids;
  keptEmptyCapture_ = false;
  reporter_.setTargets(global_, targets.pids);
  reporter_.reportStarted(running(), kRestartReason);
  return true;
}

void CaptureSession::rebuild(const Targets& targets) {
  logLine("reopening the capture");
  auto opened = audio_.openCapture(CaptureTarget{targets.clients, kStreamName});
  if (!opened) {
    logLine(openFailure(opened.error()) + "; the capture continues as it was");
    return reporter_.reportFailedChange(opened.error());
  }
  reporter_.changeWorked();
  hooks_.drain();
  teardown();
  if (auto error = build(targets.clients, targets.pids, kRestartReason, std::move(*opened))) {
    hooks_.fatal(*error);
  }
}

void CaptureSession::reportLeftOut(const Targets& targets) {
  reporter_.reportLeftOut(targets.leftOut, audio_.captureClientLimit());
}

bool CaptureSession::targetsPlaying() {
  auto listing = catalog_.list();
  if (!listing) return false;
  return std::any_of(listing->begin(), listing->end(), [&](const auto& process) {
    if (!process.output) return false;
    if (global_) return process.pid != ownPID();
    return std::find(capturedClients_.begin(), capturedClients_.end(), process.id) !=
           capturedClients_.end();
  });
}

}  // namespace vaskerel
