// libpulse, loaded with dlopen when the PulseAudio backend first needs it rather than
// linked: a program that talks to PipeWire never pays for the library and its dependencies
// (about 3 MiB resident), and one on a system without libpulse still runs.
//
// How the forwarding works. The backend calls pa_ functions by their own names, as declared
// by libpulse's headers. This file defines each of those names itself (VASKEREL_FORWARD at
// the end), so the linker resolves the backend's calls here and the program needs no
// libpulse.so at link or load time. Each definition calls through a pointer that
// loadLibpulse() looked up with dlsym; VASKEREL_LIBPULSE_FUNCTIONS lists every function
// once, and the same list makes the pointers, the lookups and the definitions.
#include "backends/pulse/libpulse.h"

#include <pulse/pulseaudio.h>
#include <pulse/thread-mainloop.h>

#include <mutex>
#include <utility>

#include "backends/common/shared_library.h"
#include "messaging/log.h"

// Every libpulse function the backend calls: its result, name, parameters and the
// arguments that pass them on. A function missing here fails to link, since nothing else
// defines it.
// clang-format off
#define VASKEREL_LIBPULSE_FUNCTIONS(X) \
  X(pa_channel_map*, pa_channel_map_init_mono, (pa_channel_map *m), (m)) \
  X(pa_channel_map*, pa_channel_map_init_stereo, (pa_channel_map *m), (m)) \
  X(int, pa_context_connect, (pa_context *c, const char *server, pa_context_flags_t flags, const pa_spawn_api *api), (c, server, flags, api)) \
  X(void, pa_context_disconnect, (pa_context *c), (c)) \
  X(int, pa_context_errno, (const pa_context *c), (c)) \
  X(pa_operation*, pa_context_get_client_info, (pa_context *c, uint32_t idx, pa_client_info_cb_t cb, void *userdata), (c, idx, cb, userdata)) \
  X(pa_operation*, pa_context_get_client_info_list, (pa_context *c, pa_client_info_cb_t cb, void *userdata), (c, cb, userdata)) \
  X(uint32_t, pa_context_get_index, (const pa_context *s), (s)) \
  X(pa_operation*, pa_context_get_server_info, (pa_context *c, pa_server_info_cb_t cb, void *userdata), (c, cb, userdata)) \
  X(pa_operation*, pa_context_get_sink_info_list, (pa_context *c, pa_sink_info_cb_t cb, void *userdata), (c, cb, userdata)) \
  X(pa_operation*, pa_context_get_sink_info_by_name, (pa_context *c, const char *name, pa_sink_info_cb_t cb, void *userdata), (c, name, cb, userdata)) \
  X(pa_operation*, pa_context_get_sink_input_info, (pa_context *c, uint32_t idx, pa_sink_input_info_cb_t cb, void *userdata), (c, idx, cb, userdata)) \
  X(pa_operation*, pa_context_get_sink_input_info_list, (pa_context *c, pa_sink_input_info_cb_t cb, void *userdata), (c, cb, userdata)) \
  X(pa_operation*, pa_context_get_source_info_by_name, (pa_context *c, const char *name, pa_source_info_cb_t cb, void *userdata), (c, name, cb, userdata)) \
  X(pa_operation*, pa_context_get_source_output_info_list, (pa_context *c, pa_source_output_info_cb_t cb, void *userdata), (c, cb, userdata)) \
  X(pa_context_state_t, pa_context_get_state, (const pa_context *c), (c)) \
  X(pa_operation*, pa_context_move_source_output_by_name, (pa_context *c, uint32_t idx, const char *source_name, pa_context_success_cb_t cb, void* userdata), (c, idx, source_name, cb, userdata)) \
  X(pa_context*, pa_context_new_with_proplist, (pa_mainloop_api *mainloop, const char *name, const pa_proplist *proplist), (mainloop, name, proplist)) \
  X(void, pa_context_set_state_callback, (pa_context *c, pa_context_notify_cb_t cb, void *userdata), (c, cb, userdata)) \
  X(void, pa_context_set_subscribe_callback, (pa_context *c, pa_context_subscribe_cb_t cb, void *userdata), (c, cb, userdata)) \
  X(pa_operation*, pa_context_subscribe, (pa_context *c, pa_subscription_mask_t m, pa_context_success_cb_t cb, void *userdata), (c, m, cb, userdata)) \
  X(void, pa_context_unref, (pa_context *c), (c)) \
  X(struct timeval*, pa_gettimeofday, (struct timeval *tv), (tv)) \
  X(void, pa_operation_cancel, (pa_operation *o), (o)) \
  X(pa_operation_state_t, pa_operation_get_state, (const pa_operation *o), (o)) \
  X(void, pa_operation_set_state_callback, (pa_operation *o, pa_operation_notify_cb_t cb, void *userdata), (o, cb, userdata)) \
  X(void, pa_operation_unref, (pa_operation *o), (o)) \
  X(void, pa_proplist_free, (pa_proplist* p), (p)) \
  X(const char*, pa_proplist_gets, (const pa_proplist *p, const char *key), (p, key)) \
  X(pa_proplist*, pa_proplist_new, (void), ()) \
  X(int, pa_proplist_sets, (pa_proplist *p, const char *key, const char *value), (p, key, value)) \
  X(int, pa_stream_connect_record, (pa_stream *s, const char *dev, const pa_buffer_attr *attr, pa_stream_flags_t flags), (s, dev, attr, flags)) \
  X(int, pa_stream_disconnect, (pa_stream *s), (s)) \
  X(int, pa_stream_drop, (pa_stream *p), (p)) \
  X(const char*, pa_stream_get_device_name, (const pa_stream *s), (s)) \
  X(uint32_t, pa_stream_get_index, (const pa_stream *s), (s)) \
  X(const pa_sample_spec*, pa_stream_get_sample_spec, (pa_stream *s), (s)) \
  X(pa_stream_state_t, pa_stream_get_state, (const pa_stream *p), (p)) \
  X(pa_stream*, pa_stream_new_with_proplist, (pa_context *c, const char *name, const pa_sample_spec *ss, const pa_channel_map *map, pa_proplist *p), (c, name, ss, map, p)) \
  X(int, pa_stream_peek, (pa_stream *p, const void **data, size_t *nbytes), (p, data, nbytes)) \
  X(size_t, pa_stream_readable_size, (const pa_stream *p), (p)) \
  X(pa_stream*, pa_stream_ref, (pa_stream *s), (s)) \
  X(int, pa_stream_set_monitor_stream, (pa_stream *s, uint32_t sink_input_idx), (s, sink_input_idx)) \
  X(void, pa_stream_set_read_callback, (pa_stream *p, pa_stream_request_cb_t cb, void *userdata), (p, cb, userdata)) \
  X(void, pa_stream_set_state_callback, (pa_stream *s, pa_stream_notify_cb_t cb, void *userdata), (s, cb, userdata)) \
  X(void, pa_stream_unref, (pa_stream *s), (s)) \
  X(const char*, pa_strerror, (int error), (error)) \
  X(void, pa_threaded_mainloop_free, (pa_threaded_mainloop* m), (m)) \
  X(pa_mainloop_api*, pa_threaded_mainloop_get_api, (pa_threaded_mainloop*m), (m)) \
  X(void, pa_threaded_mainloop_lock, (pa_threaded_mainloop *m), (m)) \
  X(pa_threaded_mainloop*, pa_threaded_mainloop_new, (void), ()) \
  X(void, pa_threaded_mainloop_set_name, (pa_threaded_mainloop *m, const char *name), (m, name)) \
  X(void, pa_threaded_mainloop_signal, (pa_threaded_mainloop *m, int wait_for_accept), (m, wait_for_accept)) \
  X(int, pa_threaded_mainloop_start, (pa_threaded_mainloop *m), (m)) \
  X(void, pa_threaded_mainloop_stop, (pa_threaded_mainloop *m), (m)) \
  X(void, pa_threaded_mainloop_unlock, (pa_threaded_mainloop *m), (m)) \
  X(void, pa_threaded_mainloop_wait, (pa_threaded_mainloop *m), (m)) \
  X(struct timeval*, pa_timeval_add, (struct timeval *tv, pa_usec_t v), (tv, v)) \
  X(size_t, pa_usec_to_bytes, (pa_usec_t t, const pa_sample_spec *ss), (t, ss))
// clang-format on

namespace vaskerel::pulse {
namespace {

struct Functions {
#define VASKEREL_POINTER(result, name, parameters, arguments) decltype(&::name) name = nullptr;
  VASKEREL_LIBPULSE_FUNCTIONS(VASKEREL_POINTER)
#undef VASKEREL_POINTER
};

// Written once, before anything can call through it: the loop thread that calls the
// functions from then on is started afterwards.
Functions functions;

bool load() {
  auto library = backends::SharedLibrary::open("libpulse.so.0");
  if (!library) {
    logLine("PulseAudio: " + library.error().message);
    return false;
  }
  Functions found;
  bool complete = true;
#define VASKEREL_RESOLVE(result, name, parameters, arguments) \
  if (!library->find(#name, found.name)) {                    \
    logLine("PulseAudio: libpulse lacks " #name);             \
    complete = false;                                         \
  }
  VASKEREL_LIBPULSE_FUNCTIONS(VASKEREL_RESOLVE)
#undef VASKEREL_RESOLVE
  if (!complete) return false;
  functions = found;
  // Never closed: libpulse keeps threads and handlers of its own until the process ends.
  std::move(*library).keep();
  return true;
}

}  // namespace

bool loadLibpulse() {
  static std::once_flag once;
  static bool loaded = false;
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

}  // namespace vaskerel::pulse

// The functions themselves, for the backend's calls: each passes its arguments on to the
// library's own. extern "C" gives them the names that libpulse's headers declare; dlsym on
// the library's handle searches that library, so the pointers never lead back here.
#define VASKEREL_FORWARD(result, name, parameters, arguments) \
  extern "C" result name parameters {                         \
    return vaskerel::pulse::functions.name arguments;         \
  }
VASKEREL_LIBPULSE_FUNCTIONS(VASKEREL_FORWARD)
#undef VASKEREL_FORWARD
