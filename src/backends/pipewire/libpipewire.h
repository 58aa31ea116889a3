// libpipewire, loaded with dlopen when the PipeWire backend first needs a server rather
// than linked: the program runs where PipeWire is not installed (and talks to PulseAudio),
// and one that never reaches a server never maps the library.
//
// The backend calls each libpipewire function through the table `pw`: pw.stream_new(…)
// for pw_stream_new(…). What the headers make macros or inline functions (pw_core_sync,
// pw_registry_bind, pw_loop_*, the spa_pod builders) calls through the objects' own
// method tables and needs nothing here. Unlike libpulse's functions these are not
// defined again under the library's own names: test programs link libpipewire as well,
// whose calls such names would capture, and the audio callback's calls stay one load and
// one call through a pointer, as a call into a linked library costs.
#pragma once

#include <pipewire/impl-factory.h>
#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>

#include "platform/expected.h"

// Every libpipewire function the backend calls, without its pw_ prefix. One missing here
// fails to compile where the backend calls it; one that the library lacks makes the
// backend unavailable.
#define VASKEREL_LIBPIPEWIRE_FUNCTIONS(X) \
  X(context_add_spa_lib)                  \
  X(context_connect)                      \
  X(context_destroy)                      \
  X(context_find_factory)                 \
  X(context_get_object)                   \
  X(context_get_support)                  \
  X(context_load_module)                  \
  X(context_new)                          \
  X(context_update_properties)            \
  X(core_disconnect)                      \
  X(core_get_client)                      \
  X(filter_add_listener)                  \
  X(filter_add_port)                      \
  X(filter_connect)                       \
  X(filter_dequeue_buffer)                \
  X(filter_destroy)                       \
  X(filter_get_node_id)                   \
  X(filter_new)                           \
  X(filter_queue_buffer)                  \
  X(filter_set_active)                    \
  X(init)                                 \
  X(properties_free)                      \
  X(properties_new)                       \
  X(properties_set)                       \
  X(proxy_add_listener)                   \
  X(proxy_add_object_listener)            \
  X(proxy_destroy)                        \
  X(proxy_get_bound_id)                   \
  X(stream_add_listener)                  \
  X(stream_connect)                       \
  X(stream_dequeue_buffer)                \
  X(stream_destroy)                       \
  X(stream_get_node_id)                   \
  X(stream_get_time_n)                    \
  X(stream_new)                           \
  X(stream_queue_buffer)                  \
  X(stream_set_active)                    \
  X(stream_set_control)                   \
  X(thread_loop_destroy)                  \
  X(thread_loop_get_loop)                 \
  X(thread_loop_get_time)                 \
  X(thread_loop_lock)                     \
  X(thread_loop_new)                      \
  X(thread_loop_signal)                   \
  X(thread_loop_start)                    \
  X(thread_loop_stop)                     \
  X(thread_loop_timed_wait_full)          \
  X(thread_loop_unlock)

namespace vaskerel::pipewire {

struct Libpipewire {
#define VASKEREL_POINTER(name) decltype(&::pw_##name) name = nullptr;
  VASKEREL_LIBPIPEWIRE_FUNCTIONS(VASKEREL_POINTER)
#undef VASKEREL_POINTER
};

inline constexpr const char* kLibpipewireFile = "libpipewire-0.3.so.0";

// The backend's table: written once, by the first loadLibpipewire() that finds every
// function, before any thread that calls through it exists; null before that.
extern Libpipewire pw;

// Opens `file` and finds every function of the table in it; the library stays loaded
// for the rest of the process once it has them all. The error names what is missing.
Expected<Libpipewire> resolveLibpipewire(const char* file);

// Fills `pw` from libpipewire-0.3.so.0 on its first call, and returns that call's outcome
// on every call; nothing of `pw` may be called before one succeeded.
Expected<const Libpipewire*> loadLibpipewire();

}  // namespace vaskerel::pipewire
