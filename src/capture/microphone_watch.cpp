#include "capture/microphone_watch.h"

#include "messaging/log.h"
#include "protocol/messages.h"
#include "protocol/names.h"

namespace vaskerel {
namespace {

// What mixers and the desktop's "microphone in use" indicator show for the recording.
constexpr const char* kMicrophoneStreamName = "Dovrane meeting microphone";

}  // namespace

MicrophoneWatch::MicrophoneWatch(AudioSystem& audio, platform::Queue& queue, Guard guard,
                                 CaptureReporter& reporter)
    : audio_(audio),
      queue_(queue),
      guard_(std::move(guard)),
      reporter_(reporter),
      notice_(std::make_shared<Notice>()) {
  notice_->wake = platform::EventFd::make();
}

MicrophoneWatch::~MicrophoneWatch() {
  close();
}

std::optional<HelperError> MicrophoneWatch::open(CapturePump& pump, bool echoCancel) {
  echoCancel_ = echoCancel;
  std::unique_ptr<EchoCanceller> canceller;
  if (echoCancel) {
    auto made = EchoCanceller::make();
    if (!made) {
      return HelperError{protocol::stage::kEchoCancel, 0,
                         "cannot cancel the microphone's echo: " + made.error()};
    }
    canceller = std::move(*made);
  }
  // Called with the audio server's locks held: a flag, and a write that never blocks.
  auto opened = audio_.openMicrophone(kMicrophoneStreamName, [notice = notice_] {
    if (!notice->fresh.exchange(true)) notice->wake.signal();
  });
  if (!opened) {
    return HelperError{protocol::stage::kMicrophone, opened.error().status,
                       protocol::microphoneFailedMessage(opened.error())};
  }
  microphone_ = std::move(*opened);
  if (auto error = pump.prepareMicrophone(microphone_->rate(), std::move(canceller))) {
    return error;
  }
  if (notice_->wake) {
    source_ = std::make_unique<platform::ReadSource>(queue_, notice_->wake.fd(),
                                                     guard_([this] { check(); }));
    if (source_->setupError()) source_.reset();
  }
  input_ = microphone_->input();
  reporter_.setMicrophone(microphoneRecord(input_, echoCancel_));
  logLine("microphone: " + (input_ ? input_->name : std::string("no input")));
  const AudioStatus status = microphone_->start(pump.microphoneCallback());
  if (status != kAudioOK) {
    return HelperError{protocol::stage::kMicrophone, status,
                       protocol::microphoneFailedMessage(AudioError{status})};
  }
  return std::nullopt;
}

void MicrophoneWatch::close() {
  source_.reset();
  if (!microphone_) return;
  const AudioStatus status = microphone_->stop();
  if (status != kAudioOK) logLine("stopping the microphone's recording: " + statusText(status));
  microphone_.reset();
}

void MicrophoneWatch::check() {
  notice_->wake.clear();
  if (!notice_->fresh.exchange(false) || !microphone_) return;
  auto now = microphone_->input();
  const char* change = changeName(input_, now);
  input_ = std::move(now);
  if (change) reporter_.reportMicrophone(change, microphoneRecord(input_, echoCancel_));
}

const char* MicrophoneWatch::changeName(const std::optional<InputInfo>& before,
                                        const std::optional<InputInfo>& after) {
  if (!before && !after) return nullptr;
  if (!after) return "gone";
  if (!before) return "back";
  if (before->name != after->name || before->rate != after->rate ||
      before->channels != after->channels) {
    return "input";
  }
  if (before->muted != after->muted) return after->muted ? "muted" : "unmuted";
  return nullptr;
}

}  // namespace vaskerel
