// Which audio server the program talks to: the first of its backends whose server responds,
// PipeWire before PulseAudio, so that a PipeWire desktop (which also runs pipewire-pulse)
// gets the native backend.
//
// The choice is lazy: nothing is made or reached before the first call that needs a
// server (processes, openCapture, access), so `check` never reaches one. That call tries
// each backend in order with the call itself and takes the first whose reply is not "no
// server" (kAudioNotRunning, kUnreachable). While none responds, the call replies that no
// server runs, and a later call tries again, so a server that comes up later is found.
//
// Once a backend has responded it stays for the life of the process: the captures it
// opened and the process ids it handed out belong to it, and would name nothing on
// another. A notice set before the choice is handed to the chosen backend.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio_objects/audio_system.h"

namespace vaskerel {

struct AudioBackend {
  std::string name;  // how the log names it: "PipeWire"
  std::function<std::unique_ptr<AudioSystem>()> make;
};

// Tries `backends` in order as described above; logs "audio server: {name}" once, when
// the choice is made. With no backend it is the audio system without a server.
std::unique_ptr<AudioSystem> makeChosenAudioSystem(std::vector<AudioBackend> backends);

// The program's backends in the order tried: PipeWire, then PulseAudio.
std::vector<AudioBackend> systemAudioBackends();

}  // namespace vaskerel
