// The protocol's version and frame types.
#pragma once

#include <cstdint>

namespace vaskerel {

inline constexpr int kProtocolVersion = 1;
inline constexpr uint8_t kFrameJSON = 0x4A;   // 'J'
inline constexpr uint8_t kFrameAudio = 0x41;  // 'A'
// The user's microphone, as `A` in every other way; only with --microphone.
inline constexpr uint8_t kFrameMicrophone = 0x4D;  // 'M'

}  // namespace vaskerel
