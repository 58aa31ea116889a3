// The operating system's version, as the check line reports it.
#pragma once

#include <compare>
#include <string_view>

namespace vaskerel::platform {

struct SystemVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  auto operator<=>(const SystemVersion&) const = default;
};

// Where the check line gets its facts. On Linux the version is the running kernel's,
// and process capture (through PipeWire) needs no particular version of it.
struct SystemInfo {
  SystemVersion version;
  SystemVersion tapMinimum;  // the first version that can capture other applications' audio
};

// "6.1.0-18-amd64" -> 6.1.0; missing or unreadable parts are 0.
SystemVersion parseKernelRelease(std::string_view release);

SystemInfo linuxSystemInfo();

}  // namespace vaskerel::platform
