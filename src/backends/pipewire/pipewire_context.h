// The client context of the PipeWire backend: libpipewire's objects on our side of the
// connection, made with no more of PipeWire than a capture uses.
#pragma once

#include <pipewire/pipewire.h>

#include <string>

namespace vaskerel::pipewire {

// A context on `loop` whose data loop runs at a real-time priority where the system grants
// one; null when libpipewire cannot make one (errno says why). `why` tells, for the log,
// what kept the data loop from a real-time priority; empty when it got one.
pw_context* newClientContext(pw_loop* loop, std::string& why);

// Makes sure that the context can make a pw_stream (the global capture's, the
// microphone's): their adapter comes with the first of them, so that a capture of
// processes alone never maps it. False when it cannot be loaded. With the loop's lock.
bool loadStreamAdapter(pw_context* context);

}  // namespace vaskerel::pipewire
