// One process object of the audio system, as the process catalog describes it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/audio_types.h"

namespace vaskerel {

// A plain value; several records may share a pid (one per process object). Every field
// has an initializer, so designated initializers may leave any of them out.
struct AudioProcess {
  AudioObjectID objectID = kAudioObjectUnknown;
  int32_t pid = 0;               // at least 1 in every listed record
  std::string bundleID = {};     // empty when the object has none
  std::string executable = {};   // last component of the executable's path, or empty
  std::string shortName = {};    // the kernel's short name, or empty
  std::string displayName = {};  // the name shown to people
  bool input = false;            // running audio input ('piri')
  bool output = false;           // running audio output ('piro')

  bool operator==(const AudioProcess&) const = default;
};

}  // namespace vaskerel
