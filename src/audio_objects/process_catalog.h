// Lists the audio system's process objects as AudioProcess records. What never changes
// for the life of an object (pid, bundle identifier, names) is read once and cached per
// object id; the running flags are read afresh whenever they are asked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "audio_objects/audio_hardware.h"
#include "audio_objects/audio_process.h"
#include "platform/expected.h"
#include "platform/process_info.h"

namespace vaskerel {

// The bytes up to the first zero byte (all of them without one), as UTF-8 with each
// invalid sequence replaced by U+FFFD.
std::string cStringField(std::string_view bytes);

// (executable, shortName) of `pid`: the last component of its executable's path and its
// short name, each empty when unavailable.
std::pair<std::string, std::string> executableInfo(platform::ProcessInfoSource& processInfo,
                                                   int32_t pid);

// Not thread-safe: its owner uses it from one queue at a time. `hardware` and
// `processInfo` must outlive it.
class ProcessCatalog {
 public:
  explicit ProcessCatalog(AudioHardware& hardware,
                          platform::ProcessInfoSource& processInfo = platform::procProcessInfo());

  // Every process object whose pid can be read and is at least 1, in the audio system's
  // order. With `refreshState` the input and output flags are read now; without, both
  // are false. Stage "process_list" when the list itself cannot be read.
  Expected<std::vector<AudioProcess>> list(bool refreshState);

 private:
  // Absent when the object has no usable pid; such objects are not cached.
  std::optional<AudioProcess> readIdentity(AudioObjectID object);

  AudioHardware& hardware_;
  platform::ProcessInfoSource& processInfo_;
  std::unordered_map<AudioObjectID, AudioProcess> cache_;  // flags always false
};

}  // namespace vaskerel
