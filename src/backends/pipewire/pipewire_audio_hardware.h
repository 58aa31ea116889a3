// The audio system on Linux: the AudioHardware seam over a PipeWire server.
//
// How it works. One pw_thread_loop thread owns every PipeWire object of the client: the
// core connection, a mirror of the registry (clients, nodes, ports and the "default" and
// "settings" metadata, see pipewire_graph.h) and the capture streams of our taps (see
// pipewire_tap_stream.h). Seam calls come from any thread; each takes the loop's lock,
// answers from the mirror and, where the answer needs the server (connecting, creating or
// destroying a tap), waits for a pw_core_sync round trip with a deadline of about 2 s, so
// no call blocks forever. The IO block runs on the context's data-loop thread (the
// stream's real-time process callback), which never takes the loop's lock: a start hands
// it the block through atomics, and a stop waits until the callback has left the block.
// A watchdog thread, woken when the server is lost, releases what died with it and,
// while a global tap exists, reconnects about once a second so that the tap re-arms itself.
//
// Nothing connects before the first seam call. While no server is reachable every call
// answers 'stop' (kAudioHardwareNotRunningError), and a new connection is tried at most
// about once a second.
#pragma once

#include <memory>
#include <string>

#include "audio_objects/audio_hardware.h"
#include "platform/process_identity.h"

namespace vaskerel {

struct PipeWireOptions {
  // The server's socket: a name inside the runtime folder or an absolute path. Empty
  // means PipeWire's own lookup (PIPEWIRE_REMOTE, PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR).
  std::string remote;
  // Who the clients of pipewire-pulse really are; null means the system's /proc.
  platform::ProcessTable* processes = nullptr;
};

std::unique_ptr<AudioHardware> makePipeWireAudioHardware(PipeWireOptions options = {});

}  // namespace vaskerel
