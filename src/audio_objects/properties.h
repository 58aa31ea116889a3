// Every read of an audio-object property goes through these functions, so that a failed
// read always becomes the same shape of HelperError (or, for optional reads, an absent
// value). They keep no state and may be called from any thread; they block as long as
// the audio system does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "audio_objects/audio_hardware.h"
#include "platform/expected.h"

namespace vaskerel {

// The address of `selector` in `scope`, element 0.
AudioObjectPropertyAddress propertyAddress(uint32_t selector,
                                           uint32_t scope = kAudioObjectPropertyScopeGlobal);

// Stage "property": "reading property {selector} of object {object} failed".
HelperError propertyReadError(OSStatus status, AudioObjectID object, uint32_t selector);

// A fixed-size plain value. Bytes the audio system does not fill keep `initial`.
template <typename T>
Expected<T> readScalar(AudioHardware& hardware, AudioObjectID object, uint32_t selector, T initial,
                       uint32_t scope = kAudioObjectPropertyScopeGlobal) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= UINT32_MAX);
  const AudioObjectPropertyAddress address = propertyAddress(selector, scope);
  T value = initial;
  uint32_t size = sizeof(T);
  const OSStatus status = hardware.getPropertyData(object, address, 0, nullptr, &size, &value);
  if (status != kAudioHardwareNoError) return propertyReadError(status, object, selector);
  return value;
}

// A string property, absent when it cannot be read.
std::optional<std::string> readString(AudioHardware& hardware, AudioObjectID object,
                                      uint32_t selector);

// A list of object ids, in the audio system's order; empty when the list is shorter than
// one id. Stage "object_list" when its size or its contents cannot be read.
Expected<std::vector<AudioObjectID>> readObjectList(AudioHardware& hardware, AudioObjectID object,
                                                    uint32_t selector);

// The process object of `pid` ('id2p'), absent when it has none or the read fails.
std::optional<AudioObjectID> processObject(AudioHardware& hardware, int32_t pid);

// A flag property ('piri', 'piro'): false when it is 0 or cannot be read.
bool isRunning(AudioHardware& hardware, AudioObjectID object, uint32_t selector);

}  // namespace vaskerel
