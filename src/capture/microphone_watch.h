// The user's microphone beside the capture, only when the parent asks for it: the
// recording of the server's default input into the pump's microphone lane, and the
// "microphone" events when the input changes (another one, none, muted, back).
//
// Work queue only. The recording's notices come from the audio server's threads: they
// set a flag and write an eventfd, which brings the check to the work queue.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "audio_objects/audio_system.h"
#include "capture/capture_pump.h"
#include "capture/capture_reporter.h"
#include "platform/event_fd.h"
#include "platform/expected.h"
#include "platform/queue.h"
#include "platform/sources.h"

namespace vaskerel {

class MicrophoneWatch {
 public:
  using Guard = std::function<std::function<void()>(std::function<void()>)>;

  MicrophoneWatch(AudioSystem& audio, platform::Queue& queue, Guard guard,
                  CaptureReporter& reporter);
  ~MicrophoneWatch();
  MicrophoneWatch(const MicrophoneWatch&) = delete;
  MicrophoneWatch& operator=(const MicrophoneWatch&) = delete;

  // Opens the recording, sets up the pump's lane for it (with the echo canceller when
  // `echoCancel`) and starts it; "started" describes the input from now on.
  std::optional<HelperError> open(CapturePump& pump, bool echoCancel);
  // Stops the recording's callback and closes it.
  void close();

  // What the change from `before` to `after` is called in the "microphone" event; none
  // when nothing that the parent sees changed.
  static const char* changeName(const std::optional<InputInfo>& before,
                                const std::optional<InputInfo>& after);

 private:
  struct Notice {
    platform::EventFd wake;
    std::atomic<bool> fresh = false;
  };
  void check();

  AudioSystem& audio_;
  platform::Queue& queue_;
  const Guard guard_;
  CaptureReporter& reporter_;
  const std::shared_ptr<Notice> notice_;
  std::unique_ptr<AudioMicrophone> microphone_;
  std::optional<InputInfo> input_;
  bool echoCancel_ = true;
  std::unique_ptr<platform::ReadSource> source_;
};

}  // namespace vaskerel
