#include "app/check.h"

#include "protocol/frames.h"
#include "platform/own_process.h"

namespace vaskerel {

std::string versionText(const platform::SystemVersion& version) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "." + to_string().
  std::string text = std::to_string(version.major);
  text += '.';
  text += std::to_string(version.minor);
  if (version.patch >= 1) {
    text += '.';
    text += std::to_string(version.patch);
  }
  return text;
}

Event checkLine(const platform::SystemInfo& info) {
  return Event{{"macos", versionText(info.version)},
               {"tap_supported", info.version >= info.tapMinimum},
               {"pid", ownPID()},
               {"protocol", kProtocolVersion}};
}

}  // namespace vaskerel
