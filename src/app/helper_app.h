// The application object: runs the one mode that the options name and never returns.
#pragma once

#include "app/options.h"

namespace vaskerel {

class HelperApp {
 public:
  HelperApp() = default;

  // Ignores SIGPIPE, then runs the mode. Every path ends the process.
  [[noreturn]] void run(const Options& options);

 private:
  [[noreturn]] void runCheck();
};

}  // namespace vaskerel
