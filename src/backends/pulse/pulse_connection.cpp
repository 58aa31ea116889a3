// The PulseAudio backend's loop and connection: starting the threaded main loop, connecting
// and subscribing, following what the subscription reports, and what our access allows.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "backends/pulse/libpulse.h"
#include "backends/pulse/pulse_server.h"
#include "messaging/log.h"

namespace vaskerel::pulse {
namespace {

// The server that libpulse connects to, for a message: the one asked for, PULSE_SERVER, or
// the one in the runtime folder that libpulse tries when nothing else names one.
std::string serverAddress(const std::string& server) {
  if (!server.empty()) return server;
  if (const char* fromEnv = std::getenv("PULSE_SERVER"); fromEnv != nullptr && *fromEnv != '\0')
    return fromEnv;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0')
    return std::string("unix:") + runtime + "/pulse/native";
  return "the default server (XDG_RUNTIME_DIR is not set)";
}

// libpulse makes its per-user runtime folder as it looks for the server there. When no
// server answers, a folder that it made for that is ours to take back: asking whether a
// server runs leaves the user's runtime folder as it was. rmdir takes only an empty one, so
// a server that starts meanwhile keeps its socket.
class RuntimeFolder {
 public:
  RuntimeFolder() {
    if (const char* named = std::getenv("PULSE_RUNTIME_PATH"); named != nullptr && *named != '\0') {
      path_ = named;
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
               runtime != nullptr && *runtime != '\0') {
      path_ = std::string(runtime) + "/pulse";
    }
    struct stat status {};
    existed_ = path_.empty() || ::lstat(path_.c_str(), &status) == 0;
  }
  void takeBackIfMade() const {
    if (!existed_) ::rmdir(path_.c_str());
  }

 private:
  std::string path_;
  bool existed_ = true;
};

// Run once on the loop thread before anything else, so that starting the loop can wait
// until libpulse's per-thread state on that thread is set up.
struct FirstRun {
  std::mutex mutex;
  std::condition_variable ran;
  bool done = false;

  static void onDeferred(pa_mainloop_api* api, pa_defer_event* event, void* data) {
    api->defer_free(event);
    auto* firstRun = static_cast<FirstRun*>(data);
    std::lock_guard guard(firstRun->mutex);
    firstRun->done = true;
    firstRun->ran.notify_all();
  }
};

// Wakes a waiter when an operation ends, whatever its own callback does.
void onOperationState(pa_operation* /*operation*/, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Counts a listing of the clients that the server completed.
void onClientListed(pa_context* /*context*/, const pa_client_info* /*info*/, int eol, void* data) {
  if (eol > 0) *static_cast<bool*>(data) = true;
}

}  // namespace

void Alarm::ring(pa_mainloop_api* /*api*/, pa_time_event* /*event*/, const timeval* /*when*/,
                 void* data) {
  auto* alarm = static_cast<Alarm*>(data);
  alarm->rang = true;
  pa_threaded_mainloop_signal(alarm->loop, 0);
}

// The context's callbacks: its state and what the subscription reports.
struct ContextCallbacks {
  static void onState(pa_context* context, void* data) {
    auto* self = static_cast<Server*>(data);
    if (self->owns(context) && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
      self->connection_->lost = true;
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
  }
  static void onSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                             void* data) {
    auto* self = static_cast<Server*>(data);
    if (self->owns(context)) self->subscribed(type, index);
  }
};

Server::Server(PulseOptions options)
    : Core("PulseAudio"),
      options_(std::move(options)),
      processTable_(options_.processes != nullptr ? *options_.processes : platform::procTable()) {}

Server::~Server() {
  if (loopRunning_) {
    LoopLock lock(loop_);
    for (auto& [id, entry] : captures_)
      dropInputs(entry);
    captures_.clear();
    // Recordings still open are not called back while the audio system goes.
    for (auto& [id, entry] : microphones_)
      dropMicrophoneStream(entry);
    microphones_.clear();
    dropConnection(lock);
  }
  if (loopRunning_) pa_threaded_mainloop_stop(loop_);
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

bool Server::startLoop() {
  std::call_once(started_, [this] {
    if (!loadLibpulse()) {
      loopFailed("cannot load libpulse.so.0");
      return;
    }
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) {
      loopFailed("cannot create a client loop");
      return;
    }
    pa_threaded_mainloop_set_name(loop_, "vaskerel-pulse");
    // libpulse sets up its per-thread state on first use, guarded by atomics of its own
    // that the thread sanitizer does not see. Waiting here until the loop thread has run
    // once orders that set-up before our first call into the loop.
    FirstRun firstRun;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    api->defer_new(api, &FirstRun::onDeferred, &firstRun);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      logLine("PulseAudio: cannot start a client loop");
      loopFailed("cannot start a client loop");
      return;
    }
    // The event is the loop's first work, so this is a wait for a thread to start.
    std::unique_lock wait(firstRun.mutex);
    firstRun.ran.wait(wait, [&] { return firstRun.done; });
    loopRunning_ = true;
  });
  return loopRunning_;
}

bool Server::finish(const LoopLock& lock, pa_operation* operation) {
  if (operation == nullptr) return false;
  pa_operation_set_state_callback(operation, &onOperationState, loop_);
  const uint64_t generation = connection_ ? connection_->generation : 0;
  const bool done = waitUntil(lock, kRoundTripDeadline, [&] {
    return pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !current(generation);
  });
  const bool succeeded = done && pa_operation_get_state(operation) == PA_OPERATION_DONE;
  // A late reply must not reach callback data that lives on our stack.
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return succeeded;
}

AudioError Server::openConnection(const LoopLock& lock) {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kClientName);
  pa_context* context =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), kClientName, props);
  pa_proplist_free(props);
  if (context == nullptr) {
    lastOutcome_ = Outcome::kNoServer;
    return {kAudioNotRunning, "cannot create a libpulse context"};
  }
  auto connection = std::make_unique<Connection>();
  connection->context = context;
  connection->generation = nextGeneration();
  pa_context_set_state_callback(context, &ContextCallbacks::onState, this);
  pa_context_set_subscribe_callback(context, &ContextCallbacks::onSubscription, this);
  connection_ = std::move(connection);
  const std::string address = serverAddress(options_.server);
  const RuntimeFolder runtimeFolder;
  // Never start a server: no server means none.
  if (pa_context_connect(context, options_.server.empty() ? nullptr : options_.server.c_str(),
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const int error = pa_context_errno(context);
    lastOutcome_ = error == PA_ERR_ACCESS ? Outcome::kRefused : Outcome::kNoServer;
    dropConnection(lock);
    runtimeFolder.takeBackIfMade();
    return {kAudioNotRunning, address + ": " + pa_strerror(error)};
  }
  AudioError outcome = awaitReady(lock, address);
  if (outcome.status != kAudioOK) runtimeFolder.takeBackIfMade();
  return outcome;
}

AudioError Server::awaitReady(const LoopLock& lock, const std::string& address) {
  const uint64_t generation = connection_->generation;
  const auto same = [&] { return connection_ && connection_->generation == generation; };
  waitUntil(lock, kRoundTripDeadline, [&] {
    if (!same()) return true;
    const pa_context_state_t state = pa_context_get_state(connection_->context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!same()) return {kAudioNotRunning, address + ": the connection went away"};
  if (pa_context_get_state(connection_->context) != PA_CONTEXT_READY) {
    // A server that turns us away says so before it closes the socket; one that has as
    // many clients as it takes closes it without a word.
    const int error = pa_context_errno(connection_->context);
    lastOutcome_ = error == PA_ERR_ACCESS || error == PA_ERR_AUTHKEY ? Outcome::kRefused
                   : error == PA_ERR_CONNECTIONTERMINATED            ? Outcome::kFull
                                                                     : Outcome::kNoServer;
    dropConnection(lock);
    if (lastOutcome_ == Outcome::kFull) {
      return {kAudioFull,
              address + ": the server closed the connection at once (too many clients?)"};
    }
    return {kAudioNotRunning, address + ": " + pa_strerror(error)};
  }
  // Ready counts as ready only once the server let us watch its clients.
  connection_->ready = true;
  const auto mask = static_cast<pa_subscription_mask_t>(
      PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK_INPUT |
      PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE);
  if (!finish(lock, pa_context_subscribe(connection_->context, mask, nullptr, nullptr))) {
    if (!same()) return {kAudioNotRunning, address + ": the connection went away"};
    const int error = pa_context_errno(connection_->context);
    lastOutcome_ = error == PA_ERR_ACCESS ? Outcome::kRefused : Outcome::kNoServer;
    dropConnection(lock);
    return {kAudioNotRunning,
            address + ": the server refused to report its clients: " + pa_strerror(error)};
  }
  if (!connected()) return {kAudioNotRunning, address + ": the connection went away"};
  lastOutcome_ = Outcome::kConnected;
  // Global captures that lost their server record on this one.
  bool rearm = false;
  for (auto& [id, entry] : captures_) {
    if (!entry.global || entry.generation == generation) continue;
    entry.generation = generation;
    rearm = true;
  }
  if (rearm) followDefaultSink();
  rearmMicrophones(generation);
  pa_threaded_mainloop_signal(loop_, 0);
  return {kAudioOK};
}

void Server::dropConnection(const LoopLock& /*lock*/) {
  if (!connection_) return;
  // Streams go before their context; a capture of processes stays dead until it is closed.
  for (auto& [id, entry] : captures_) {
    if (entry.generation == connection_->generation) dropInputs(entry);
  }
  pendingAttach_.clear();
  dropHolders();
  dropMicrophoneStreams();
  pa_context_set_state_callback(connection_->context, nullptr, nullptr);
  pa_context_set_subscribe_callback(connection_->context, nullptr, nullptr);
  pa_context_disconnect(connection_->context);
  pa_context_unref(connection_->context);
  connection_.reset();
  pa_threaded_mainloop_signal(loop_, 0);
}

void Server::subscribed(pa_subscription_event_type_t type, uint32_t index) {
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SERVER:  // a new default sink or source, among others
      followDefaultSink();
      followDefaultSource();
      return;
    case PA_SUBSCRIPTION_EVENT_SOURCE:  // one that came, went, or was muted or unmuted
      followDefaultSource();
      return;
    case PA_SUBSCRIPTION_EVENT_SINK:
      if (kind == PA_SUBSCRIPTION_EVENT_NEW) holdSinkLatencies();
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) dropHolder(index);
      return;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        for (auto& [id, entry] : captures_) {
          dropInput(entry, index);
          entry.refusals.erase(index);
        }
      } else {
        // New, or moved to another sink, which ends the streams attached to it.
        followSinkInput(index);
      }
      if (kind != PA_SUBSCRIPTION_EVENT_CHANGE) notice();
      return;
    case PA_SUBSCRIPTION_EVENT_CLIENT:
      if (kind == PA_SUBSCRIPTION_EVENT_CHANGE) return;
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) pendingAttach_.erase(index);
      notice();
      return;
    default:
      return;
  }
}

AudioSystem::Access Server::access() {
  if (!startLoop()) return AudioSystem::Access::kUnreachable;
  LoopLock lock(loop_);
  if (connect(lock) != kAudioOK) {
    return lastOutcome_ == Outcome::kRefused ? AudioSystem::Access::kDenied
                                             : AudioSystem::Access::kUnreachable;
  }
  // Seeing the other clients is what we need; a server that refuses that refuses us.
  bool listed = false;
  const uint64_t generation = connection_->generation;
  const bool done =
      finish(lock, pa_context_get_client_info_list(connection_->context, &onClientListed, &listed));
  if (!current(generation)) return AudioSystem::Access::kUnreachable;
  if (done && listed) return AudioSystem::Access::kGranted;
  return pa_context_errno(connection_->context) == PA_ERR_ACCESS
             ? AudioSystem::Access::kDenied
             : AudioSystem::Access::kUnreachable;
}

}  // namespace vaskerel::pulse

namespace vaskerel {

std::unique_ptr<AudioSystem> makePulseAudioSystem(PulseOptions options) {
  return std::make_unique<backends::ServerAudioSystem<pulse::Server>>(std::move(options));
}

}  // namespace vaskerel
