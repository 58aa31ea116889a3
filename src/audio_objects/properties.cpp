#include "audio_objects/properties.h"

#include <algorithm>

#include "messaging/log.h"

namespace vaskerel {
namespace {

std::string selectorText(uint32_t selector) {
  return statusText(static_cast<int32_t>(selector));
}

}  // namespace

AudioObjectPropertyAddress propertyAddress(uint32_t selector, uint32_t scope) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

HelperError propertyReadError(OSStatus status, AudioObjectID object, uint32_t selector) {
  return {"property", status,
          "reading property " + selectorText(selector) + " of object " + std::to_string(object) +
              " failed"};
}

std::optional<std::string> readString(AudioHardware& hardware, AudioObjectID object,
                                      uint32_t selector) {
  std::string text;
  if (hardware.getPropertyString(object, propertyAddress(selector), &text) !=
      kAudioHardwareNoError) {
    return std::nullopt;
  }
  return text;
}

Expected<std::vector<AudioObjectID>> readObjectList(AudioHardware& hardware, AudioObjectID object,
                                                    uint32_t selector) {
  const AudioObjectPropertyAddress address = propertyAddress(selector);
  uint32_t size = 0;
  OSStatus status = hardware.getPropertyDataSize(object, address, 0, nullptr, &size);
  if (status != kAudioHardwareNoError) {
    return HelperError{"object_list", status,
                       "size of list " + selectorText(selector) + " unavailable"};
  }
  constexpr uint32_t kIDSize = sizeof(AudioObjectID);
  if (size < kIDSize) return std::vector<AudioObjectID>{};
  std::vector<AudioObjectID> ids(size / kIDSize, kAudioObjectUnknown);
  uint32_t written = static_cast<uint32_t>(ids.size()) * kIDSize;
  status = hardware.getPropertyData(object, address, 0, nullptr, &written, ids.data());
  if (status != kAudioHardwareNoError) {
    return HelperError{"object_list", status, "list " + selectorText(selector) + " unavailable"};
  }
  // The list may have shrunk since its size was asked; never trust a size beyond the buffer.
  ids.resize(std::min<size_t>(ids.size(), written / kIDSize));
  return ids;
}

std::optional<AudioObjectID> processObject(AudioHardware& hardware, int32_t pid) {
  AudioObjectID id = kAudioObjectUnknown;
  uint32_t size = sizeof(id);
  const OSStatus status = hardware.getPropertyData(
      kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyTranslatePIDToProcessObject),
      sizeof(pid), &pid, &size, &id);
  if (status != kAudioHardwareNoError || id == kAudioObjectUnknown) return std::nullopt;
  return id;
}

bool isRunning(AudioHardware& hardware, AudioObjectID object, uint32_t selector) {
  const Expected<uint32_t> flag = readScalar<uint32_t>(hardware, object, selector, 0);
  return flag.ok() && *flag != 0;
}

}  // namespace vaskerel
