// The events that a capture sends its parent: "waiting" while the set-up is slow,
// "started" for each capture that the parent has not heard of, "silent", the errors that
// do not end the capture, and the cleanup record that "stopped" carries.
//
// Every report but "waiting" is made on the capture's work queue. "waiting" is made on
// the main queue, from what the set-up records under stateLock_.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio_objects/audio_system.h"
#include "capture/silence_check.h"
#include "messaging/event.h"
#include "messaging/frame_sender.h"
#include "platform/expected.h"

namespace vaskerel {

// How far the set-up of a capture stream got, in order.
enum class StreamProgress {
  kOpened,          // the server created it
  kFormatAccepted,  // its samples are ones that the capture takes
  kStartCalled,     // its callback went to the server (the start may still have failed)
};

// What a teardown did to a capture stream.
struct StreamTeardown {
  StreamProgress progress = StreamProgress::kOpened;
  AudioStatus stopStatus = kAudioOK;  // once kStartCalled
  AudioCapture::Closed closed = {};
};

// The "cleanup" record of "stopped" for this teardown, in the protocol's keys.
Event cleanupRecord(const StreamTeardown& teardown);

// "[42, 77]"
std::string pidList(const std::vector<int32_t>& pids);

// A capture that runs, as "started" describes it.
struct RunningCapture {
  bool global = false;  // everything but this process, rather than chosen clients
  std::vector<int32_t> pids;
  double inputRate = 0;
  int64_t channels = 0;
};

// The "microphone" record of "started" and of the "microphone" event: the input recorded
// now (none: no input).
Event microphoneRecord(const std::optional<InputInfo>& input, bool echoCancel);

class CaptureReporter {
 public:
  explicit CaptureReporter(std::shared_ptr<FrameSender> sender);

  // Where the set-up stands, for "waiting".
  void setStage(const char* stage);
  void setTargets(bool global, const std::vector<int32_t>& pids);
  // While it runs, "waiting" has nothing to say.
  void setRunning(bool running);

  // Main queue: "waiting", unless the capture runs or waits for a match.
  void reportWaiting();
  // "waiting" for a client that matches `bundles`, at once.
  void reportAwaitingMatch(const std::vector<std::string>& bundles);

  // Sends "started" unless the parent heard of this very capture (source, pids, format)
  // last time.
  void reportStarted(const RunningCapture& capture, const std::optional<std::string>& restart);
  // A change of the captured set that failed: reported once per status until one works.
  void reportFailedChange(const AudioError& error);
  void changeWorked() { failedChange_.reset(); }
  // Reports the pids left out by the server's limit that were not reported already.
  void reportLeftOut(const std::vector<int32_t>& leftOut, size_t limit);
  // The first failure of the resampler only: the next ones are alike.
  void reportResampleError(const HelperError& error);
  void reportSilent(SilenceReason reason);
  // With the microphone: "started" carries `record` from now on.
  void setMicrophone(Event record) { microphone_ = std::move(record); }
  // "microphone": the input changed as `change` says ("input", "gone", "back", "muted",
  // "unmuted"), and `record` describes it now.
  void reportMicrophone(const char* change, Event record);

 private:
  struct SetupState {
    const char* stage;
    bool running = false;
    std::optional<bool> global;  // none until the targets are known
    std::vector<int32_t> pids;
    bool awaitingMatch = false;  // "waiting" said so already
  };

  const std::shared_ptr<FrameSender> sender_;

  // Work queue.
  Event lastStarted_ = Event::object();  // without its "restart"
  std::optional<AudioStatus> failedChange_;
  std::vector<int32_t> reportedLeftOut_;
  bool reportedResampleError_ = false;
  std::optional<Event> microphone_;

  // Any thread, under stateLock_.
  std::mutex stateLock_;
  SetupState state_;
};

}  // namespace vaskerel
