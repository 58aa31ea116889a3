// The audio system on Linux: the AudioSystem interface over a PipeWire server.
//
// How it works. One pw_thread_loop thread owns every PipeWire object of the client: the core
// connection, a mirror of the registry (clients, nodes, ports, the link factory and the "settings"
// metadata, see pipewire_graph.h) and the streams of our captures (see capture_stream.h). Calls
// come from any thread; each takes the loop's lock, reads the mirror and, where the result needs
// the server (connecting, opening or closing a capture), waits for a pw_core_sync round trip with
// a deadline of about 2 s, so no call blocks forever. A capture's block runs on the context's
// data-loop thread (the stream's real-time process callback), which never takes the loop's lock:
// a start hands it the block through atomics, and a stop waits until the callback has left the
// block. A watchdog thread, woken when the server is lost, releases what died with it and, while
// a global capture is open, reconnects about once a second so that the capture records again.
//
// Clients are known by their object.serial: PipeWire hands a freed id to the next client
// at once, a serial never. A process's id is that serial with the connection that saw it
// (backends/common/process_id.h), since a restarted server counts serials anew. A process
// capture links only the playback streams of clients that it names, checked by serial and
// pid at every link, and a client leaves every capture the moment it goes.
//
// Nothing is loaded or connects before the first call. While no server is reachable every call
// returns kAudioNotRunning, with what the last attempt showed, and a new connection is tried at
// most about once a second (backends/common/connection_core.h).
//
// Close or destroy every capture before the audio system. One that outlives it only
// returns kAudioNotRunning (its stream went with the system).
#pragma once

#include <memory>

#include "audio_objects/audio_system.h"
#include "backends/common/backend_options.h"
#include "platform/expected.h"

namespace vaskerel {
namespace pipewire {
struct Libpipewire;
Expected<const Libpipewire*> loadLibpipewire();  // libpipewire.h
}  // namespace pipewire

// `server` is the socket; empty means PipeWire's own lookup (PIPEWIRE_REMOTE,
// PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR). `processes` tells who the clients of
// pipewire-pulse really are.
using PipeWireOptions = BackendOptions;

// How the backend gets libpipewire's functions: the program loads the library (libpipewire.h);
// a test passes a load that fails as on a system without PipeWire.
using LibpipewireLoad = Expected<const pipewire::Libpipewire*> (*)();

// Connects at the first call that needs the server, and loads libpipewire just before.
// Without the library (or with one that lacks a function) the backend is there, but every
// call finds no server, and says why.
std::unique_ptr<AudioSystem> makePipeWireAudioSystem(
    PipeWireOptions options = {}, LibpipewireLoad load = &pipewire::loadLibpipewire);

}  // namespace vaskerel
