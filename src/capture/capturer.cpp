#include "capture/capturer.h"

#include "platform/completion.h"
#include "platform/own_process.h"

namespace vaskerel {

Capturer::Capturer(std::shared_ptr<FrameSender> sender, Matcher matcher,
                   std::function<void(const HelperError&)> onFatal, Environment environment)
    : onFatal_(std::move(onFatal)),
      mainQueue_(environment.mainQueue),
      now_(std::move(environment.now)),
      timing_(environment.timing),
      microphoneChoice_(environment.microphone),
      reporter_(sender),
      silence_(now_()),
      workQueue_(std::string(kHelperIdentifier) + ".capture") {
  // Made once the queue exists, which they keep a reference to.
  pump_ =
      std::make_unique<CapturePump>(std::move(sender), reporter_, workQueue_, timing_.paceSlack);
  CaptureSession::Hooks hooks{
      .guard = [this](std::function<void()> handler) { return guarded(std::move(handler)); },
      .drain = [this] { pump(); },
      .fatal = [this](const HelperError& error) { fatal(error); },
      // The microphone opens with the first capture, so that "started" describes its input
      // and both kinds of frames begin together; a capture that waits for a match records
      // nothing meanwhile.
      .beforeFirstStart = [this]() -> std::optional<HelperError> {
        if (!microphone_) return std::nullopt;
        return microphone_->open(*pump_, microphoneChoice_.echoCancel);
      },
  };
  session_ = std::make_unique<CaptureSession>(
      std::move(matcher),
      CaptureSession::Parts{environment.audio, environment.processInfo, workQueue_, *pump_,
                            reporter_, silence_},
      std::move(hooks), now_, timing_, environment.matchedOnly);
  if (microphoneChoice_.record) {
    microphone_ = std::make_unique<MicrophoneWatch>(
        environment.audio, workQueue_,
        [this](std::function<void()> handler) { return guarded(std::move(handler)); }, reporter_);
  }
}

Capturer::~Capturer() {
  // Timers and sources must go before the queue they fire on. No task can be running
  // here: a running task holds the Capturer.
  microphone_.reset();
  session_.reset();
  pump_.reset();
  silenceTimer_.reset();
  waitingTimer_.reset();
}

std::function<void()> Capturer::guarded(std::function<void()> handler) {
  return [weak = weak_from_this(), handler = std::move(handler)] {
    if (auto self = weak.lock()) handler();
  };
}

// ---- Main queue

void Capturer::start() {
  waitingTimer_ =
      platform::Timer::once(mainQueue_, timing_.waiting, guarded([this] { reportWaiting(); }));
  workQueue_.async(guarded([this] { startOnWorkQueue(); }));
}

void Capturer::reportWaiting() {
  waitingTimer_.reset();
  reporter_.reportWaiting();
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
    if (auto self = weak.lock()) result->cleanup = self->stopOnWorkQueue(flush);
    result->done.signal();
  });
  if (!result->done.waitFor(platform::seconds(timeout))) return std::nullopt;
  return result->cleanup;
}

void Capturer::fatal(const HelperError& error) {
  mainQueue_.async(guarded([this, error] { onFatal_(error); }));
}

// ---- Work queue

void Capturer::startOnWorkQueue() {
  pump_->wakeWith(guarded([this] { pump(); }), guarded([this] { fill(); }));
  if (!session_->begin()) return;
  silenceTimer_ = platform::Timer::repeating(workQueue_, timing_.silence, timing_.silence,
                                             guarded([this] { lookForSilence(); }));
}

Event Capturer::stopOnWorkQueue(bool flush) {
  session_->stop();
  pump_->stopWake();
  silenceTimer_.reset();
  // The last audio: all that the stream delivered before its callback stopped, up to the
  // short frame at its end.
  const bool drain = flush && session_->streaming();
  if (drain) session_->stopCallback();
  if (microphone_) microphone_->close();
  if (drain) pump();
  pump_->endFrame(drain);
  session_->teardown();
  return cleanupResult();
}

Expected<Targets> Capturer::findTargets() {
  workQueue_.expectCurrent("Capturer::findTargets");
  return session_->findTargets();
}

std::optional<HelperError> Capturer::build(const std::vector<uint64_t>& clients,
                                           const std::vector<int32_t>& pids,
                                           const std::optional<std::string>& restartReason) {
  workQueue_.expectCurrent("Capturer::build");
  return session_->build(clients, pids, restartReason);
}

void Capturer::teardown() {
  workQueue_.expectCurrent("Capturer::teardown");
  session_->teardown();
}

void Capturer::watchProcesses() {
  workQueue_.expectCurrent("Capturer::watchProcesses");
  session_->watchProcesses();
}

void Capturer::checkProcessNotice() {
  workQueue_.expectCurrent("Capturer::checkProcessNotice");
  session_->checkProcessNotice();
}

Event Capturer::cleanupResult() const {
  const auto& last = session_->lastTeardown();
  return last ? cleanupRecord(*last) : Event::object();
}

void Capturer::pump() {
  workQueue_.expectCurrent("Capturer::pump");
  if (!pump_->prepared()) return;
  observe(pump_->run());
}

void Capturer::fill() {
  workQueue_.expectCurrent("Capturer::fill");
  if (!pump_->prepared()) return;
  observe(pump_->fill());
}

void Capturer::observe(std::span<const float> drained) {
  const double now = now_();
  silence_.observe(drained, now);
  checkSilence(now);
  if (silence_.finished()) silenceTimer_.reset();
}

void Capturer::lookForSilence() {
  checkSilence(now_());
  // Once sound came or the report went out, nothing here can fire again.
  if (silence_.finished()) silenceTimer_.reset();
}

void Capturer::checkSilence(double now) {
  const auto reason = silence_.due(now, pump_->inputRate());
  if (!reason || !session_->targetsPlaying()) return;
  silence_.reported();
  reporter_.reportSilent(*reason);
}

}  // namespace vaskerel
