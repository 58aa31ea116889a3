#include "capture/capture_reporter.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "messaging/log.h"
#include "pipeline/pcm.h"
#include "protocol/messages.h"
#include "protocol/names.h"

namespace vaskerel {
namespace {

// The stages of "waiting" before the work queue begins the set-up, and once it is done.
constexpr const char* kStageStarting = "starting";
constexpr const char* kStageRunning = "running";
// The set-up that takes this long is reported (the timer is the Capturer's).
constexpr int kWaitingSeconds = 3;
constexpr const char* kGlobalMessage =
    "no process matched --bundles; tapping all system audio except this helper";

const char* sourceName(bool global) {
  return global ? "global" : "process";
}

}  // namespace

Event cleanupRecord(const StreamTeardown& teardown) {
  namespace key = protocol::cleanup;
  Event record = Event::object();
  if (teardown.progress >= StreamProgress::kStartCalled) {
    record[key::kIOProcDestroyStatus] = teardown.stopStatus;
  }
  if (teardown.progress >= StreamProgress::kFormatAccepted) {
    record[key::kAggregateDestroyStatus] = teardown.closed.status;
    record[key::kAggregateRemoved] = teardown.closed.removed;
  }
  record[key::kTapDestroyStatus] = teardown.closed.status;
  record[key::kTapRemoved] = teardown.closed.removed;
  return record;
}

std::string pidList(const std::vector<int32_t>& pids) {
  std::string text = "[";
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(pids[i]);
  }
  return text + "]";
}

CaptureReporter::CaptureReporter(std::shared_ptr<FrameSender> sender)
    : sender_(std::move(sender)), state_{kStageStarting, false, std::nullopt, {}} {}

void CaptureReporter::setStage(const char* stage) {
  std::lock_guard guard(stateLock_);
  state_.stage = stage;
}

void CaptureReporter::setTargets(bool global, const std::vector<int32_t>& pids) {
  std::lock_guard guard(stateLock_);
  state_.global = global;
  state_.pids = pids;
  state_.awaitingMatch = false;
}

void CaptureReporter::setRunning(bool running) {
  std::lock_guard guard(stateLock_);
  if (running) state_.stage = kStageRunning;
  state_.running = running;
}

void CaptureReporter::reportWaiting() {
  SetupState state;
  {
    std::lock_guard guard(stateLock_);
    state = state_;
  }
  if (state.running || state.awaitingMatch) return;
  Event waiting{{"event", "waiting"}, {"stage", state.stage}, {"seconds", kWaitingSeconds}};
  if (state.global.has_value()) {
    waiting["source"] = sourceName(*state.global);
    waiting["processes"] = state.pids;
  }
  sender_->sendEvent(waiting);
  logLine("still setting up after " + std::to_string(kWaitingSeconds) + " s, stage " + state.stage);
}

void CaptureReporter::reportAwaitingMatch(const std::vector<std::string>& bundles) {
  {
    std::lock_guard guard(stateLock_);
    state_.awaitingMatch = true;
  }
  sender_->sendEvent(Event{{"event", "waiting"},
                           {"stage", protocol::stage::kProcessList},
                           {"seconds", 0},
                           {"bundles", bundles}});
  logLine("no process matches; capturing nothing until one does");
}

Event microphoneRecord(const std::optional<InputInfo>& input, bool echoCancel) {
  return Event{{"available", input.has_value()},
               {"channels", input ? input->channels : 0},
               {"echo_cancel", echoCancel},
               {"muted", input && input->muted},
               {"name", input ? input->name : std::string()},
               {"rate", input ? input->rate : 0}};
}

void CaptureReporter::reportStarted(const RunningCapture& capture,
                                    const std::optional<std::string>& restart) {
  const char* source = sourceName(capture.global);
  Event started{{"event", "started"},
                {"source", source},
                {"processes", capture.pids},
                {"input_rate", std::llround(capture.inputRate)},
                {"output_rate", static_cast<int64_t>(kOutputRate)},
                {"tap_channels", capture.channels}};
  if (capture.global) started["message"] = kGlobalMessage;
  const std::string description = std::string("source ") + source + ", processes " +
                                  pidList(capture.pids) + ", " + rateText(capture.inputRate) +
                                  " Hz, " + std::to_string(capture.channels) + " ch";
  // A client that closes and reopens its stream, or a second client of a captured
  // process, changes nothing that the parent sees.
  if (started == lastStarted_) return logLine("capture continues unchanged: " + description);
  lastStarted_ = started;
  if (restart) started["restart"] = *restart;
  // The microphone's own changes have events of their own.
  if (microphone_) started["microphone"] = *microphone_;
  sender_->sendEvent(started);
  logLine("capture started: " + description);
}

void CaptureReporter::reportMicrophone(const char* change, Event record) {
  logLine(std::string("microphone: ") + change + ", " + record.value("name", std::string()));
  setMicrophone(record);
  sender_->sendEvent(Event{{"event", "microphone"}, {"change", change}, {"microphone", record}});
}

void CaptureReporter::reportFailedChange(const AudioError& error) {
  if (failedChange_ == error.status) return;
  failedChange_ = error.status;
  sender_->sendEvent(errorEvent(
      HelperError{protocol::stage::kTapCreate, error.status, protocol::openFailedMessage(error)}));
}

void CaptureReporter::reportLeftOut(const std::vector<int32_t>& leftOut, size_t limit) {
  std::vector<int32_t> fresh;
  std::set_difference(leftOut.begin(), leftOut.end(), reportedLeftOut_.begin(),
                      reportedLeftOut_.end(), std::back_inserter(fresh));
  // A process that was captured meanwhile is reported again when it is left out again.
  reportedLeftOut_ = leftOut;
  if (fresh.empty()) return;
  const std::string message = "a capture takes at most " + std::to_string(limit) +
                              " clients; left out: processes " + pidList(fresh);
  logLine(message);
  sender_->sendEvent(errorEvent(HelperError{protocol::stage::kTapCreate, kAudioFull, message}));
}

void CaptureReporter::reportResampleError(const HelperError& error) {
  if (reportedResampleError_) return;
  reportedResampleError_ = true;
  sender_->sendEvent(errorEvent(error));
}

void CaptureReporter::reportSilent(SilenceReason reason) {
  const bool zeros = reason == SilenceReason::kZeros;
  const int seconds = static_cast<int>(SilenceCheck::kSeconds);
  sender_->sendEvent(Event{{"event", "silent"},
                           {"reason", zeros ? "zeros" : "no_audio"},
                           {"seconds", seconds},
                           {"hint", protocol::kSilentHint}});
  logLine(std::string("silent: ") + (zeros ? "only zeros" : "no audio callbacks") + " for " +
          std::to_string(seconds) + " s while output runs");
}

}  // namespace vaskerel
