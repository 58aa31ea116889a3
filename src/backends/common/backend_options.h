// What a backend is given: which server to reach, and where it learns who the clients are.
#pragma once

#include <string>

#include "platform/process_identity.h"

namespace vaskerel {

struct BackendOptions {
  // The server as its own clients name it: for PipeWire a socket name inside the runtime
  // folder or an absolute path (as PIPEWIRE_REMOTE), for PulseAudio an address as
  // PULSE_SERVER ("unix:/path/native"). Empty means the client library's own lookup.
  std::string server;
  // Who the clients really are; null means the system's /proc.
  platform::ProcessTable* processes = nullptr;
};

}  // namespace vaskerel
