// A process's id in the AudioSystem interface: the client's key in its server (a PipeWire
// object.serial, a PulseAudio client index) with the connection that saw it. A server that
// restarts counts its clients from the start again, so a key alone could name a stranger
// after a restart; with the connection in it an id is never reused while we run.
#pragma once

#include <cstdint>
#include <optional>

namespace vaskerel::backends {

// A client key takes the low 40 bits, the connection the 23 above them; the top bit stays
// clear so that ids sort alike as signed and unsigned numbers.
inline constexpr unsigned kClientKeyBits = 40;
inline constexpr unsigned kConnectionBits = 23;

struct ProcessKey {
  uint64_t connection = 0;  // from 1
  uint64_t client = 0;      // from 0
  bool operator==(const ProcessKey&) const = default;
};

// Absent when the connection is 0 or either part does not fit.
std::optional<uint64_t> processId(const ProcessKey& key);
// Absent for an id that no key gives.
std::optional<ProcessKey> processKey(uint64_t id);

}  // namespace vaskerel::backends
