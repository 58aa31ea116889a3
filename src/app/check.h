// `check`: one line on standard output that tells whether this machine can capture.
#pragma once

#include <string>

#include "messaging/event.h"
#include "platform/system_version.h"

namespace vaskerel {

// "14.2" or "14.2.1": the patch only when it is 1 or more.
std::string versionText(const platform::SystemVersion& version);

// {"macos":…,"pid":…,"protocol":1,"tap_supported":…}
Event checkLine(const platform::SystemInfo& info);

}  // namespace vaskerel
