#include "app/helper_app.h"

#include <csignal>
#include <cstdio>

#include "app/check.h"
#include "permission/permission.h"
#include "platform/process.h"
#include "platform/system_version.h"

namespace vaskerel {

void HelperApp::run(const Options& options) {
  // A write to a closed socket must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (options.mode == "check") runCheck();
  if (options.mode == "permission") permission::runPermission(options.request, options.timeout);
  // detect and capture: not yet
  platform::exitProcess(0);
}

void HelperApp::runCheck() {
  const std::string line = jsonLine(checkLine(platform::linuxSystemInfo())) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  platform::exitProcess(0);
}

}  // namespace vaskerel
