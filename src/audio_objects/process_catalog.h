// Lists the audio server's clients as AudioProcess records. What never changes for the
// life of a client (its names, read from /proc) is read once and cached per client id;
// the running flags come fresh with every listing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "audio_objects/audio_process.h"
#include "audio_objects/audio_system.h"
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

// Not thread-safe: its owner uses it from one queue at a time. `audio` and `processInfo`
// must outlive it.
class ProcessCatalog {
 public:
  explicit ProcessCatalog(AudioSystem& audio,
                          platform::ProcessInfoSource& processInfo = platform::procProcessInfo());

  // Every client with a pid of at least 1, in the server's order. Stage "process_list"
  // when the server cannot be asked.
  Expected<std::vector<AudioProcess>> list();

 private:
  AudioSystem& audio_;
  platform::ProcessInfoSource& processInfo_;
  std::unordered_map<uint64_t, AudioProcess> cache_;  // flags always false
};

}  // namespace vaskerel
