#include "permission/permission.h"

#include <string>

#include "protocol/frames.h"
#include "platform/own_process.h"

namespace vaskerel::permission {
namespace {

std::string systemAudioState(AudioSystem::Access access) {
  switch (access) {
    case AudioSystem::Access::kGranted:
      return "granted";
    case AudioSystem::Access::kDenied:
      return "denied";
    case AudioSystem::Access::kUnreachable:
      break;
  }
  return "unknown";
}

}  // namespace

Event permissionLine(AudioSystem& audio) {
  return Event{{"system_audio", systemAudioState(audio.access())},
               {"asked", false},
               {"pid", ownPID()},
               {"protocol", kProtocolVersion}};
}

}  // namespace vaskerel::permission
