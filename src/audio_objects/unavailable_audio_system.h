// The audio system when there is none to talk to: no server is reachable, ever. The
// program uses it where no backend is available.
#pragma once

#include "audio_objects/audio_system.h"

namespace vaskerel {

class UnavailableAudioSystem final : public AudioSystem {
 public:
  AudioExpected<std::vector<ServerProcess>> processes() override {
    return AudioError{kAudioNotRunning};
  }
  AudioExpected<std::unique_ptr<AudioCapture>> openCapture(const CaptureTarget&) override {
    return AudioError{kAudioNotRunning};
  }
  void setProcessNotice(std::function<void()>) override {}  // nothing ever appears
  Access access() override { return Access::kUnreachable; }
};

}  // namespace vaskerel
