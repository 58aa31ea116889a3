// The audio system over a PulseAudio server: the AudioSystem interface on libpulse.
//
// How it works. One pa_threaded_mainloop thread runs every libpulse object of ours: the
// context (one per connection) and the record streams of our captures. Calls come from any
// thread; each takes the loop's lock and, where the result needs the server, waits for
// the operation with a deadline of about 2 s (a timer event on the loop wakes the waiter),
// so no call blocks forever. A capture's block runs in the stream's read callback on the
// loop thread, which holds the loop's lock while it runs: a stop that takes the lock and
// drops the block is therefore enough to know that the block never runs again.
//
// Clients are known by the server's index, which it does not hand out twice while it
// runs; a process's id is that index with the connection that saw it, since a
// restarted server counts anew. A client's pid is what it reports, trusted only once /proc
// shows that process running the binary it names (platform/process_identity.h).
//
// Nothing connects before the first call. While no server is reachable every call returns
// kAudioNotRunning (kAudioFull for a server that takes no more clients) with what the last
// attempt showed, and a new connection is tried at most about once a second.
//
// A global capture records the default sink's monitor, which holds everything that is
// played (we play nothing), and follows a new default sink; after a server restart it
// records again once a call has connected anew.
//
// A capture of chosen processes records each of their sink inputs on its own stream,
// attached to that sink input alone (pa_stream_set_monitor_stream), and mixes them into one
// stream at one rate. Sink inputs that the processes open later are followed, and one that
// moves to another sink is attached again there at once. A stream is only ever attached
// to a sink input of a client whose pid, checked at that moment, is the one it had when the
// capture opened (a stream attached again after a move is checked as it attaches); client
// indexes are never reused while a server runs. Its audio waits until the server, asked
// after the stream was attached, shows the sink input as that client's and the client as
// that process. While such a capture runs, a corked record stream on each sink's monitor
// keeps that sink's latency low, so that little of a moved stream is rendered before its
// record stream is attached again. Such a capture dies with its server and stays dead
// until it is closed.
//
// Close or destroy every capture before the audio system. One that outlives it only
// returns kAudioNotRunning.
#pragma once

#include <memory>

#include "audio_objects/audio_system.h"
#include "backends/common/backend_options.h"

namespace vaskerel {

// `server` as PULSE_SERVER ("unix:/path/native"); empty means libpulse's own lookup
// (PULSE_SERVER, the client configuration, the runtime folder).
using PulseOptions = BackendOptions;

// Loads libpulse and connects at the first call that needs the server; a system without
// libpulse has an audio system whose every call returns kAudioNotRunning.
std::unique_ptr<AudioSystem> makePulseAudioSystem(PulseOptions options = {});

}  // namespace vaskerel
