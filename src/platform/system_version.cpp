#include "platform/system_version.h"

#include <sys/utsname.h>

namespace vaskerel::platform {

SystemVersion parseKernelRelease(std::string_view release) {
  int parts[3] = {0, 0, 0};
  size_t at = 0;
  for (int& part : parts) {
    if (at >= release.size() || release[at] < '0' || release[at] > '9') break;
    long value = 0;
    while (at < release.size() && release[at] >= '0' && release[at] <= '9') {
      if (value < 100000000) value = value * 10 + (release[at] - '0');
      ++at;
    }
    part = static_cast<int>(value);
    if (at >= release.size() || release[at] != '.') break;
    ++at;
  }
  return {parts[0], parts[1], parts[2]};
}

SystemInfo linuxSystemInfo() {
  struct utsname name {};
  SystemVersion version;
  if (::uname(&name) == 0) version = parseKernelRelease(name.release);
  return {version, SystemVersion{0, 0, 0}};
}

}  // namespace vaskerel::platform
