#include "app/helper_app.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>

#include "app/check.h"
#include "audio_objects/matcher.h"
#include "messaging/log.h"
#include "permission/permission.h"
#include "platform/own_process.h"
#include "platform/system_version.h"
#include "protocol/frames.h"

namespace vaskerel {
namespace {

using Clock = std::chrono::steady_clock;

// The capture's teardown, the socket's last flush, and the whole shutdown, in seconds.
constexpr double kTeardownSeconds = 2.0;
constexpr double kFlushSeconds = 1.5;
constexpr double kShutdownSeconds = 2.4;

void writeLine(FILE* stream, const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
}

std::string quotedList(const std::vector<std::string>& entries) {
  std::string text = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + entries[i] + "\"";
  }
  return text + "]";
}

}  // namespace

Event stoppedEvent(const std::string& reason, const std::optional<Event>& cleanup,
                   bool teardownTimedOut, int64_t droppedAudioBytes) {
  Event stopped{{"event", "stopped"}, {"reason", reason}};
  if (cleanup && !cleanup->empty()) {
    stopped["cleanup"] = *cleanup;
  } else if (teardownTimedOut) {
    stopped["cleanup"] = Event{{"timed_out", true}};
  }
  if (droppedAudioBytes >= 1) stopped["dropped_audio_bytes"] = droppedAudioBytes;
  return stopped;
}

std::shared_ptr<HelperApp> HelperApp::make(Environment environment) {
  return std::make_shared<HelperApp>(std::move(environment));
}

HelperApp::HelperApp(Environment environment) : environment_(std::move(environment)) {}

HelperApp::~HelperApp() {
  if (handlesTaskFailures_) platform::setTaskFailureHandler({});
}

void HelperApp::run(const Options& options) {
  // A write to a closed socket must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (options.mode == "check") return runCheck();
  // --request and --timeout are accepted and change nothing: there is nothing to ask for.
  if (options.mode == "permission") return runPermission();
  // Before the connection: once the parent sees us connect, a termination signal ends the
  // run with "stopped", never as the signal's default would.
  watchSignals();
  auto socket = connectUnixSocket(options.socketPath.value_or(""));
  if (!socket) {
    writeLine(stderr, jsonLine(errorEvent(socket.error())));
    return environment_.exit(2);
  }
  if (startStreaming(options, std::move(socket).value())) environment_.mainQueue.run();
}

void HelperApp::runCheck() {
  writeLine(stdout, jsonLine(checkLine(platform::linuxSystemInfo())));
  environment_.exit(0);
}

void HelperApp::runPermission() {
  writeLine(stdout, jsonLine(permission::permissionLine(environment_.audio)));
  environment_.exit(0);
}

std::function<void(const std::string&)> HelperApp::shutdownWithoutPeer() {
  return [weak = weak_from_this()](const std::string& reason) {
    if (auto self = weak.lock()) self->shutdown(reason, false, 0);
  };
}

void HelperApp::watchSignals() {
  if (!signalSources_.empty()) return;
  const std::pair<int, const char*> signals[] = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [number, name] : signals) {
    signalSources_.push_back(std::make_unique<platform::SignalSource>(
        environment_.mainQueue, number, [weak = weak_from_this(), reason = std::string(name)] {
          if (auto self = weak.lock()) self->shutdown(reason, true, 0);
        }));
  }
}

bool HelperApp::startStreaming(const Options& options, platform::UniqueFd socket) {
  auto& mainQueue = environment_.mainQueue;
  // First, so that every thread started from here on inherits the signals' block and
  // leaves them to the sources.
  watchSignals();
  socket_ = std::move(socket);
  const int fd = socket_.get();
  sender_ = FrameSender::make(fd, mainQueue);
  sender_->setOnDead(shutdownWithoutPeer());
  // Without the watch, a parent that goes away would go unnoticed while nothing is
  // written: as good as no connection.
  auto watcher = PeerWatcher::make(fd, mainQueue, shutdownWithoutPeer());
  if (!watcher) {
    writeLine(stderr, jsonLine(errorEvent(watcher.error())));
    sender_->markDead();
    socket_.reset();
    environment_.exit(2);
    return false;
  }
  watcher_ = std::move(*watcher);

  // An exception that a task lets out leaves the program in an unknown state: it ends
  // as a fatal error, whichever queue it came from.
  handlesTaskFailures_ = true;
  platform::setTaskFailureHandler([weak = weak_from_this()](const std::string& queue,
                                                            const std::string& what) {
    auto self = weak.lock();
    if (!self) return;
    const HelperError error{"internal", 0, "exception in a task on queue " + queue + ": " + what};
    self->environment_.mainQueue.async([weak, error] {
      if (auto app = weak.lock()) app->fatal(error);
    });
  });

  const Matcher matcher(options.bundles);
  sender_->sendEvent(Event{{"event", "ready"},
                           {"mode", options.mode},
                           {"pid", ownPID()},
                           {"protocol", kProtocolVersion},
                           {"bundles", matcher.entries()}});
  logLine(options.mode + " mode, bundles " + quotedList(matcher.entries()) + ", socket " +
          options.socketPath.value_or(""));

  if (options.mode == "detect") {
    detector_ = std::make_shared<Detector>(sender_, matcher, options.interval, environment_.audio,
                                           environment_.processInfo);
    mainQueue.async([weak = std::weak_ptr<Detector>(detector_)] {
      if (auto detector = weak.lock()) detector->start();
    });
  } else {
    auto onFatal = [weak = weak_from_this()](const HelperError& error) {
      if (auto self = weak.lock()) self->fatal(error);
    };
    capturer_ = std::make_shared<Capturer>(
        sender_, matcher, onFatal,
        Capturer::Environment{.audio = environment_.audio,
                              .mainQueue = mainQueue,
                              .processInfo = environment_.processInfo,
                              .microphone = {options.microphone, options.echoCancel},
                              .matchedOnly = options.matchedOnly});
    mainQueue.async([weak = std::weak_ptr<Capturer>(capturer_)] {
      if (auto capturer = weak.lock()) capturer->start();
    });
  }
  return true;
}

void HelperApp::fatal(const HelperError& error) {
  logLine("fatal: " + jsonLine(errorEvent(error)));
  // A scan under way would otherwise get its report in between the error and "stopped".
  if (detector_) detector_->stop();
  if (sender_) sender_->sendEvent(errorEvent(error));
  shutdown("error", true, 1);
}

void HelperApp::shutdown(const std::string& reason, bool peerAlive, int code) {
  if (shuttingDown_) return;
  shuttingDown_ = true;
  const auto begun = Clock::now();
  logLine("stopping: " + reason);
  if (detector_) detector_->stop();

  const bool flush = peerAlive && sender_ && sender_->isAlive();
  std::optional<Event> cleanup;
  bool teardownTimedOut = false;
  if (capturer_) {
    cleanup = capturer_->stop(flush, kTeardownSeconds);
    if (!cleanup) {
      logLine(
          "teardown did not finish within 2 s (a call to the audio server is still "
          "blocked); the server removes the capture stream when this process exits");
      teardownTimedOut = true;
    }
  }
  if (flush) {
    // Audio still waiting in the program gives way, so the events and "stopped" go out
    // at once, into the room the sender keeps for them in the socket.
    sender_->sendLast([&](int64_t droppedAudioBytes) {
      return stoppedEvent(reason, cleanup, teardownTimedOut, droppedAudioBytes);
    });
    const double left =
        kShutdownSeconds - std::chrono::duration<double>(Clock::now() - begun).count();
    if (!sender_->flush(std::clamp(left, 0.0, kFlushSeconds))) logLine("socket flush timed out");
  }

  if (sender_) sender_->markDead();
  if (watcher_) watcher_->cancel();
  socket_.reset();
  environment_.exit(code);
}

}  // namespace vaskerel
