// One client of the audio server, as the process catalog describes it.
#pragma once

#include <cstdint>
#include <string>

namespace vaskerel {

// A plain value; several records may share a pid (one per client). Every field has an
// initializer, so designated initializers may leave any of them out.
struct AudioProcess {
  uint64_t id = 0;               // the server's name for the client (ServerProcess::id)
  int32_t pid = 0;               // at least 1 in every listed record
  std::string bundleID = {};     // the sandbox's application id; empty outside one
  std::string executable = {};   // last component of the executable's path, or empty
  std::string shortName = {};    // the kernel's short name, or empty
  std::string displayName = {};  // the name shown to people
  bool input = false;            // running audio input
  bool output = false;           // running audio output

  bool operator==(const AudioProcess&) const = default;
};

}  // namespace vaskerel
