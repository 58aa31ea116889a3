#include "backends/pipewire/pipewire_context.h"

#include <pthread.h>
#include <sched.h>
#include <spa/support/loop.h>
#include <spa/support/thread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "backends/pipewire/libpipewire.h"
#include "messaging/log.h"

namespace vaskerel::pipewire {
namespace {

// What libpipewire's real-time module asks for, and the least it takes.
constexpr int kRealtimePriority = 88;
constexpr int kLowestRealtimePriority = 11;

// The modules that every capture client uses: the protocol, the export of our nodes, and
// the metadata that names the default devices.
constexpr const char* kModules[] = {
    "libpipewire-module-protocol-native",
    "libpipewire-module-client-node",
    "libpipewire-module-metadata",
};

// SCHED_FIFO for the calling thread, as the real-time module sets it directly: its priority,
// or the most that RLIMIT_RTPRIO allows. 0 or an errno value.
int setOwnRealtime() {
  sched_param param{};
  param.sched_priority = std::clamp(kRealtimePriority, sched_get_priority_min(SCHED_FIFO),
                                    sched_get_priority_max(SCHED_FIFO));
  int error = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
  rlimit limit{};
  if (error != 0 && ::getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur >= static_cast<rlim_t>(kLowestRealtimePriority) &&
      limit.rlim_cur < static_cast<rlim_t>(param.sched_priority)) {
    param.sched_priority = static_cast<int>(limit.rlim_cur);
    error = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
  }
  return error;
}

struct RealtimeRequest {
  spa_thread_utils* utils = nullptr;  // null: set it directly
  int result = -ENOTSUP;
};

// On the data-loop thread: the real-time module finds the thread to raise by the caller's
// thread id when it did not start the thread itself.
int raiseDataLoop(spa_loop* /*loop*/, bool /*async*/, uint32_t /*seq*/, const void* /*data*/,
                  size_t /*size*/, void* userData) {
  auto* request = static_cast<RealtimeRequest*>(userData);
  if (request->utils == nullptr) {
    request->result = -setOwnRealtime();
  } else {
    request->result = spa_thread_utils_acquire_rt(
        request->utils, reinterpret_cast<spa_thread*>(::pthread_self()), -1);
  }
  return 0;
}

spa_loop* dataLoop(pw_context* context) {
  uint32_t count = 0;
  const spa_support* support = pw.context_get_support(context, &count);
  return static_cast<spa_loop*>(spa_support_find(support, count, SPA_TYPE_INTERFACE_DataLoop));
}

int raise(spa_loop* loop, RealtimeRequest& request) {
  spa_loop_invoke(loop, &raiseDataLoop, 0, nullptr, 0, true, &request);
  return request.result;
}

// Directly where the system allows it; else through the real-time module, which asks RTKit
// over D-Bus, as libpipewire's own configuration would have it. Empty when it worked.
std::string raiseToRealtime(pw_context* context) {
  spa_loop* loop = dataLoop(context);
  if (loop == nullptr) return "the context has no data loop";
  RealtimeRequest direct;
  const int error = raise(loop, direct);
  if (error == 0) return {};
  const spa_dict_item item{"support.dbus", "true"};
  const spa_dict dbus{0, 1, &item};
  pw.context_update_properties(context, &dbus);
  if (pw.context_load_module(context, "libpipewire-module-rt", nullptr, nullptr) == nullptr) {
    return errnoText(-error) +
           "; RTKit, through PipeWire's real-time module, is not available either";
  }
  RealtimeRequest throughModule{static_cast<spa_thread_utils*>(
      pw.context_get_object(context, SPA_TYPE_INTERFACE_ThreadUtils))};
  if (throughModule.utils == nullptr) return errnoText(-error);
  const int moduleError = raise(loop, throughModule);
  return moduleError == 0 ? std::string() : errnoText(-moduleError);
}

}  // namespace

bool loadStreamAdapter(pw_context* context) {
  if (pw.context_find_factory(context, "adapter") != nullptr) return true;
  return pw.context_load_module(context, "libpipewire-module-adapter", nullptr, nullptr) != nullptr;
}

pw_context* newClientContext(pw_loop* loop, std::string& why) {
  why.clear();
  // A configuration that the user names is read in full, as by every other client.
  if (::getenv("PIPEWIRE_CONFIG_NAME") != nullptr) {
    return pw.context_new(loop, pw.properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr),
                          0);
  }
  // libpipewire's real-time client configuration loads seven modules and its D-Bus support,
  // which map libdbus and libsystemd with theirs: over a MiB of resident memory and a good
  // part of the start-up, for objects that a capture never uses. The empty configuration
  // ("null") loads nothing; what a capture needs follows, as that configuration names it.
  pw_properties* props = pw.properties_new(PW_KEY_CONFIG_NAME, "null", "log.level", "0",
                                           "support.dbus", "false", nullptr);
  pw_context* context = pw.context_new(loop, props, 0);
  if (context == nullptr) return nullptr;
  bool loaded =
      pw.context_add_spa_lib(context, "audio.convert.*", "audioconvert/libspa-audioconvert") >= 0 &&
      pw.context_add_spa_lib(context, "support.*", "support/libspa-support") >= 0;
  for (const char* module : kModules) {
    loaded = loaded && pw.context_load_module(context, module, nullptr, nullptr) != nullptr;
  }
  if (!loaded) {
    const int error = errno;
    pw.context_destroy(context);
    errno = error;
    return nullptr;
  }
  why = raiseToRealtime(context);
  return context;
}

}  // namespace vaskerel::pipewire
