#include "platform/process.h"

#include <unistd.h>

#include <cstdio>

namespace vaskerel::platform {

void exitProcess(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace vaskerel::platform
