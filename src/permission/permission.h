// `permission`: whether this process may see and capture other applications' audio.
// Linux has no system permission for audio recording: the audio server's reply decides,
// and there is nothing to ask for.
#pragma once

#include "audio_objects/audio_system.h"
#include "messaging/event.h"

namespace vaskerel::permission {

// The permission line. "system_audio" is "granted" or "denied" as the audio server
// replies, "unknown" when no server responds; "asked" is always false.
Event permissionLine(AudioSystem& audio);

}  // namespace vaskerel::permission
