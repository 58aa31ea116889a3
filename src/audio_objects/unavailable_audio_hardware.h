// The audio system when there is none to talk to: every operation fails with 'stop'
// (kAudioHardwareNotRunningError). The program uses it where no backend is available.
#pragma once

#include "audio_objects/audio_hardware.h"

namespace vaskerel {

class UnavailableAudioHardware final : public AudioHardware {
 public:
  OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, uint32_t, const void*,
                           uint32_t*, void*) override {
    return kAudioHardwareNotRunningError;
  }
  OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&, uint32_t,
                               const void*, uint32_t*) override {
    return kAudioHardwareNotRunningError;
  }
  OSStatus getPropertyString(AudioObjectID, const AudioObjectPropertyAddress&,
                             std::string*) override {
    return kAudioHardwareNotRunningError;
  }
  OSStatus createProcessTap(const TapDescription&, AudioObjectID*) override {
    return kAudioHardwareNotRunningError;
  }
  OSStatus createAggregateDevice(const AggregateDescription&, AudioObjectID*) override {
    return kAudioHardwareNotRunningError;
  }
  OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID*, AudioObjectID,
                                   AudioDeviceIOBlock) override {
    return kAudioHardwareNotRunningError;
  }
  OSStatus deviceStart(AudioObjectID, AudioDeviceIOProcID) override {
    return kAudioHardwareNotRunningError;
  }
  OSStatus deviceStop(AudioObjectID, AudioDeviceIOProcID) override {
    return kAudioHardwareNotRunningError;
  }
  OSStatus destroyIOProcID(AudioObjectID, AudioDeviceIOProcID) override {
    return kAudioHardwareNotRunningError;
  }
  OSStatus destroyAggregateDevice(AudioObjectID) override { return kAudioHardwareNotRunningError; }
  OSStatus destroyProcessTap(AudioObjectID) override { return kAudioHardwareNotRunningError; }
  void setProcessNotice(std::function<void()>) override {}  // nothing ever appears
};

}  // namespace vaskerel
