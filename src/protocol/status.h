// The statuses that the parent sees in "error" events and cleanup records: 0 for
// success, otherwise a four-character code. Every layer reports its failures in them.
#pragma once

#include <cstdint>

namespace vaskerel {

using AudioStatus = int32_t;

// 'abcd': the four ASCII bytes, the first most significant.
constexpr AudioStatus fourCharCode(const char (&code)[5]) {
  return static_cast<AudioStatus>((static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24) |
                                  (static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16) |
                                  (static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8) |
                                  static_cast<uint32_t>(static_cast<uint8_t>(code[3])));
}

inline constexpr AudioStatus kAudioOK = 0;
inline constexpr AudioStatus kAudioNotRunning = fourCharCode("stop");  // no server responds
inline constexpr AudioStatus kAudioFailed = fourCharCode("what");      // the server refused
inline constexpr AudioStatus kAudioNotReady = fourCharCode("nrdy");    // no reply in time
inline constexpr AudioStatus kAudioNoSuchProcess = fourCharCode("!obj");
inline constexpr AudioStatus kAudioIllegal = fourCharCode("nope");  // a call out of order
// The server responds but takes no more clients, or a capture no more captured clients.
inline constexpr AudioStatus kAudioFull = fourCharCode("full");

}  // namespace vaskerel
