// libpulse, loaded when the PulseAudio backend first needs it rather than with the program:
// with its own dependencies it costs about 3 MiB of resident memory, which a program that
// talks to PipeWire never uses.
#pragma once

namespace vaskerel::pulse {

// Loads libpulse and every function the backend calls, once; false when it is not
// installed or lacks one of them. No pa_ function may be called before this returned true.
bool loadLibpulse();

}  // namespace vaskerel::pulse
