#include "platform/own_process.h"

#include <unistd.h>

namespace vaskerel {
namespace {
const int32_t gOwnPID = static_cast<int32_t>(::getpid());
}  // namespace

int32_t ownPID() {
  return gOwnPID;
}

}  // namespace vaskerel
