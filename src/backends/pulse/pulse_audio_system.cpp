// The seam over PulseAudio; pulse_audio_system.h says how the threads work together.
#include "backends/pulse/pulse_audio_system.h"

#include <pulse/pulseaudio.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "backends/pulse/libpulse.h"
#include "backends/pulse/stream_mix.h"
#include "backends/server_objects.h"
#include "messaging/log.h"
#include "platform/unicode.h"

namespace vaskerel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRoundTripDeadline = std::chrono::seconds(2);
constexpr auto kReconnectInterval = std::chrono::seconds(1);
constexpr const char* kClientName = "vaskerel-audio";
constexpr const char* kCaptureDescription = "Audio capture";
constexpr uint32_t kCaptureChannels = 2;
// About 10 ms per read at 48 kHz, stereo float.
constexpr uint32_t kFragmentBytes = 480 * kCaptureChannels * sizeof(float);
// The most that the server and libpulse hold for one stream, about a second at 48 kHz:
// a server that stalled renders what it missed at once when it runs again, and beyond
// this it drops that backlog itself instead of filling both sides' buffers with it (the
// capture's pacer drops what still comes faster than real time).
constexpr uint32_t kMaxQueuedBytes = 100 * kFragmentBytes;
// The mix holds this many frames that not every input has reached yet...
constexpr size_t kMixFrames = 8192;
// ...and waits for an input that lags (one that does not play) at most this long.
constexpr uint32_t kMaxSkewDivisor = 20;  // a twentieth of a second
// A sink input whose stream fails this often before it ran is left alone.
constexpr int kMaxRefusals = 2;
// A sink input's stream holds at most a tenth of a second of audio until the server has
// shown, after the stream was attached, that the sink input is still the captured client's.
constexpr uint32_t kHoldDivisor = 10;
// While processes are captured, every sink keeps a latency this low (5 ms): a sink input
// that moves to another sink kills the streams attached to it, and what the new sink
// renders before our stream is attached again never reaches us.
constexpr pa_usec_t kHeldSinkLatency = 5000;

// Holding one is the proof that the loop's lock is held.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// A process id on the seam: the connection in the high half, the server's index in the low.
uint64_t processId(uint64_t generation, uint32_t index) {
  return (generation << 32) | index;
}

class Server;
struct CaptureEntry;

// One record stream of a capture: the default sink's monitor, or one sink input alone.
// It is the stream's callback data and lives as long as the stream has callbacks.
struct Input {
  CaptureEntry* capture = nullptr;
  pa_stream* stream = nullptr;
  uint32_t sinkInput = PA_INVALID_INDEX;  // PA_INVALID_INDEX: the default sink's monitor
  uint32_t client = PA_INVALID_INDEX;     // whose sink input it is
  bool wasReady = false;
  // Its audio reaches the mix only once confirmed; until then it waits in `held`, which is
  // sized when the stream is made.
  bool confirmed = false;
  bool ownerSeen = false;  // the server showed the sink input as the client's
  std::vector<float> held;
  size_t heldFrames = 0;

  // On the loop thread: keeps what fits of `frames` frames (silence when null).
  void hold(const float* samples, size_t frames) {
    const size_t room = held.size() / kCaptureChannels - heldFrames;
    const size_t kept = std::min(frames, room);
    float* into = held.data() + heldFrames * kCaptureChannels;
    if (samples != nullptr) {
      std::copy_n(samples, kept * kCaptureChannels, into);
    } else {
      std::fill_n(into, kept * kCaptureChannels, 0.0f);
    }
    heldFrames += kept;
  }
};

// A capture: its streams, and the mix of them that its block receives. Everything in it is
// touched under the loop's lock only.
struct CaptureEntry {
  uint64_t id = 0;
  uint64_t generation = 0;  // the connection whose server holds the streams
  bool global = false;
  std::string name;
  uint32_t rate = 0;
  std::map<uint32_t, int32_t> clients;  // client index -> the pid it had when we opened
  std::map<uint32_t, std::unique_ptr<Input>> inputs;  // by sink input
  std::map<uint32_t, int> refusals;           // sink inputs whose streams failed before they ran
  std::shared_ptr<const CaptureCallback> block;  // null while stopped
  Server* server = nullptr;
  pa_threaded_mainloop* loop = nullptr;

  std::unique_ptr<pulse::StreamMix> mix;  // of the inputs, by sink input
};

struct Connection {
  pa_context* context = nullptr;
  uint64_t generation = 0;
  bool ready = false;  // connected and subscribed
  bool lost = false;   // failed or went away; released by the next call
  // pipewire-pulse, whose streams stay attached to a sink input that moves.
  bool onPipeWire = false;
};

// Everything that the audio system and its captures share. It lives in a shared_ptr so
// that a capture can hold it weakly: a capture that outlives the system finds it gone.
class Server {
 public:
  explicit Server(PulseOptions options)
      : options_(std::move(options)),
        processTable_(options_.processes != nullptr ? *options_.processes : platform::procTable()) {
  }
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  AudioExpected<std::vector<ServerProcess>> processes();
  AudioExpected<backends::OpenedCapture> openCapture(const CaptureTarget& target);
  void setProcessNotice(std::function<void()> notice);
  AudioSystem::Access access();

  // Every stream delivers what the capture asked for, or it is dropped (onInputState).
  CaptureFormat captureFormat(uint64_t /*id*/, const CaptureFormat& requested) { return requested; }
  AudioStatus startCapture(uint64_t id, CaptureCallback block);
  AudioStatus stopCapture(uint64_t id);
  AudioStatus retargetCapture(uint64_t id, const std::vector<uint64_t>& processes);
  AudioCapture::Closed closeCapture(uint64_t id);

 private:
  // kFull: a server that has as many clients as it takes closes the connection at once.
  enum class Outcome { kNoServer, kRefused, kFull, kConnected };
  // What a call that finds no connection answers.
  AudioStatus unconnectedStatus() const {
    return lastOutcome_ == Outcome::kFull ? kAudioFull : kAudioNotRunning;
  }

  bool startLoop();
  template <typename Answer>
  AudioStatus whenConnected(Answer answer);
  AudioStatus connect(const LoopLock& lock);
  void releaseLostConnection(const LoopLock& lock);
  void dropConnection(const LoopLock& lock);
  bool connected() const { return connection_ && connection_->ready && !connection_->lost; }
  bool current(uint64_t generation) const {
    return connected() && connection_->generation == generation;
  }
  bool alive(const CaptureEntry& entry) const { return current(entry.generation); }
  // Waits, releasing the lock, until `done` holds or the timeout passes; true when it held.
  template <typename Predicate>
  bool waitUntil(const LoopLock& lock, Clock::duration timeout, Predicate done);
  // Waits for `operation` (unreferenced here) while the connection lasts; true once done.
  bool finish(const LoopLock& lock, pa_operation* operation);
  // Reads who `client` is now: its pid in our namespace, or absent.
  std::optional<int32_t> clientPid(const pa_client_info& client);
  AudioStatus makeCapture(const LoopLock& lock, const CaptureTarget& target, uint64_t& id,
                          uint32_t& rate);
  // Who the seam's process ids are now: client index -> pid.
  AudioStatus resolveClients(const LoopLock& lock, const std::vector<uint64_t>& processes,
                             std::map<uint32_t, int32_t>& clients);
  // The sink inputs of `clients` now, with their clients; false when the server did not answer.
  struct OwnedSinkInput {
    uint32_t sinkInput;
    uint32_t client;
  };
  bool listSinkInputs(const LoopLock& lock, const std::map<uint32_t, int32_t>& clients,
                      std::vector<OwnedSinkInput>& sinkInputs);
  // The default sink's monitor and the sink's rate; empty names when there is none.
  struct DefaultSink {
    std::string name;
    std::string monitor;
    uint32_t rate = 0;
    bool onPipeWire = false;  // the server is pipewire-pulse
  };
  AudioStatus readDefaultSink(const LoopLock& lock, DefaultSink& sink);
  // Waits until the capture's streams have left the creating state.
  void settleInputs(const LoopLock& lock, uint64_t id);

  // On the loop thread, never waiting.
  // A new record stream for the capture: on `device`, or on the sink input alone.
  bool addInput(CaptureEntry& entry, uint32_t sinkInput, const char* device,
                uint32_t client = PA_INVALID_INDEX);
  void dropInput(CaptureEntry& entry, uint32_t sinkInput);
  void dropInputs(CaptureEntry& entry);
  // Asks the server whose the sink input of a stream that has just been attached is; its
  // audio passes once the answers show the captured client (confirmSinkInput, confirmClient).
  void requestConfirmation(const Input& input);
  void confirmSinkInput(const pa_sink_input_info& info);
  void confirmClient(const pa_client_info& client);
  // Sinks keep a low latency while a capture of processes runs, through a corked record
  // stream on each monitor that never hears anything.
  bool capturesProcesses() const;
  void holdSinkLatencies();
  void addHolder(const pa_sink_info& sink);
  void dropHolder(uint32_t sink);
  void dropHolders();
  // Attaches the process captures to the sink input if its client is theirs.
  void followSinkInput(uint32_t sinkInput);
  // Attaches what waited for `client` once it is known who the client is now.
  void attachWaiting(const pa_client_info& client);
  // Global captures record the monitor of the default sink, whichever sink that is now.
  void followDefaultSink();
  void armGlobalCaptures(const char* monitor);
  static void onContextState(pa_context* context, void* data);
  static void onSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                             void* data);
  static void onInputState(pa_stream* stream, void* data);
  static void onRead(pa_stream* stream, size_t bytes, void* data);
  void notice();

  PulseOptions options_;
  platform::ProcessTable& processTable_;
  std::once_flag started_;
  bool loopRunning_ = false;
  pa_threaded_mainloop* loop_ = nullptr;

  // Guarded by the loop's lock.
  std::unique_ptr<Connection> connection_;
  uint64_t generation_ = 0;
  std::optional<Clock::time_point> lastAttempt_;
  Outcome lastOutcome_ = Outcome::kNoServer;
  uint64_t nextCapture_ = 1;
  std::map<uint64_t, CaptureEntry> captures_;
  // Sink inputs to attach once their client's pid is checked, by client.
  std::map<uint32_t, std::set<uint32_t>> pendingAttach_;
  // The corked streams that keep each sink's latency low, by sink, on this connection.
  std::map<uint32_t, pa_stream*> holders_;

  // Taken by the loop thread under the loop's lock; never the other way round.
  std::mutex noticeMutex_;
  std::function<void()> processNotice_;  // guarded by noticeMutex_
};

Server::~Server() {
  if (loopRunning_) {
    LoopLock lock(loop_);
    for (auto& [id, entry] : captures_)
      dropInputs(entry);
    captures_.clear();
    dropConnection(lock);
  }
  if (loopRunning_) pa_threaded_mainloop_stop(loop_);
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

bool Server::startLoop() {
  std::call_once(started_, [this] {
    if (!pulse::loadLibpulse()) return;
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_set_name(loop_, "vaskerel-pulse");
    // libpulse sets up its per-thread state on first use, guarded by atomics of its own
    // that the thread sanitizer does not see. Waiting here until the loop thread has run
    // once orders that set-up before our first call into the loop.
    struct FirstRun {
      std::mutex mutex;
      std::condition_variable ran;
      bool done = false;
    } firstRun;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    api->defer_new(
        api,
        [](pa_mainloop_api* api, pa_defer_event* event, void* data) {
          api->defer_free(event);
          auto* firstRun = static_cast<FirstRun*>(data);
          std::lock_guard guard(firstRun->mutex);
          firstRun->done = true;
          firstRun->ran.notify_all();
        },
        &firstRun);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      logLine("PulseAudio: cannot start a client loop");
      return;
    }
    // The event is the loop's first work, so this is a wait for a thread to start.
    std::unique_lock wait(firstRun.mutex);
    firstRun.ran.wait(wait, [&] { return firstRun.done; });
    loopRunning_ = true;
  });
  return loopRunning_;
}

template <typename Predicate>
bool Server::waitUntil(const LoopLock& /*lock*/, Clock::duration timeout, Predicate done) {
  if (done()) return true;
  struct Alarm {
    pa_threaded_mainloop* loop;
    bool rang = false;
  } alarm{loop_};
  timeval when{};
  pa_gettimeofday(&when);
  pa_timeval_add(&when, std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  // The loop has no timed wait: a timer event on it wakes us at the deadline.
  pa_time_event* timer = api->time_new(
      api, &when,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
        auto* alarm = static_cast<Alarm*>(data);
        alarm->rang = true;
        pa_threaded_mainloop_signal(alarm->loop, 0);
      },
      &alarm);
  while (!done() && !alarm.rang) {
    pa_threaded_mainloop_wait(loop_);
  }
  api->time_free(timer);
  return done();
}

bool Server::finish(const LoopLock& lock, pa_operation* operation) {
  if (operation == nullptr) return false;
  // Wakes us when it ends, whatever its callback does.
  pa_operation_set_state_callback(
      operation,
      [](pa_operation*, void* data) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
      },
      loop_);
  const uint64_t generation = connection_ ? connection_->generation : 0;
  const bool done = waitUntil(lock, kRoundTripDeadline, [&] {
    return pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !current(generation);
  });
  const bool succeeded = done && pa_operation_get_state(operation) == PA_OPERATION_DONE;
  // A late answer must not reach callback data that lives on our stack.
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return succeeded;
}

template <typename Answer>
AudioStatus Server::whenConnected(Answer answer) {
  if (!startLoop()) return kAudioNotRunning;
  LoopLock lock(loop_);
  if (const AudioStatus status = connect(lock)) return status;
  return answer(lock);
}

AudioStatus Server::connect(const LoopLock& lock) {
  releaseLostConnection(lock);
  if (connection_) {
    if (connection_->ready) return kAudioOK;
    // Another call is connecting: take its outcome.
    const uint64_t generation = connection_->generation;
    waitUntil(lock, 3 * kRoundTripDeadline, [&] {
      return !connection_ || connection_->generation != generation || connection_->ready ||
             connection_->lost;
    });
    return connected() ? kAudioOK : unconnectedStatus();
  }
  const auto now = Clock::now();
  if (lastAttempt_ && now - *lastAttempt_ < kReconnectInterval) return unconnectedStatus();
  lastAttempt_ = now;

  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kClientName);
  pa_context* context =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), kClientName, props);
  pa_proplist_free(props);
  if (context == nullptr) {
    lastOutcome_ = Outcome::kNoServer;
    return kAudioNotRunning;
  }
  auto connection = std::make_unique<Connection>();
  connection->context = context;
  connection->generation = ++generation_;
  pa_context_set_state_callback(context, &Server::onContextState, this);
  pa_context_set_subscribe_callback(context, &Server::onSubscription, this);
  connection_ = std::move(connection);
  const uint64_t generation = generation_;
  // Never start a server: no server means none.
  if (pa_context_connect(context, options_.server.empty() ? nullptr : options_.server.c_str(),
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const int error = pa_context_errno(context);
    lastOutcome_ = error == PA_ERR_ACCESS ? Outcome::kRefused : Outcome::kNoServer;
    dropConnection(lock);
    return kAudioNotRunning;
  }
  const auto same = [&] { return connection_ && connection_->generation == generation; };
  waitUntil(lock, kRoundTripDeadline, [&] {
    if (!same()) return true;
    const pa_context_state_t state = pa_context_get_state(connection_->context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!same()) return kAudioNotRunning;
  if (pa_context_get_state(connection_->context) != PA_CONTEXT_READY) {
    // A server that turns us away says so before it closes the socket; one that has as
    // many clients as it takes closes it without a word.
    const int error = pa_context_errno(connection_->context);
    lastOutcome_ = error == PA_ERR_ACCESS || error == PA_ERR_AUTHKEY ? Outcome::kRefused
                   : error == PA_ERR_CONNECTIONTERMINATED            ? Outcome::kFull
                                                                     : Outcome::kNoServer;
    dropConnection(lock);
    return unconnectedStatus();
  }
  // Ready counts as ready only once the server let us watch its clients.
  connection_->ready = true;
  if (!finish(lock,
              pa_context_subscribe(connection_->context,
                                   static_cast<pa_subscription_mask_t>(
                                       PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SERVER |
                                       PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SINK),
                                   nullptr, nullptr))) {
    if (same()) {
      lastOutcome_ = pa_context_errno(connection_->context) == PA_ERR_ACCESS ? Outcome::kRefused
                                                                             : Outcome::kNoServer;
      dropConnection(lock);
    }
    return kAudioNotRunning;
  }
  if (!connected()) return kAudioNotRunning;
  lastOutcome_ = Outcome::kConnected;
  // Global captures that lost their server record on this one.
  bool rearm = false;
  for (auto& [id, entry] : captures_) {
    if (!entry.global || entry.generation == generation) continue;
    entry.generation = generation;
    rearm = true;
  }
  if (rearm) followDefaultSink();
  pa_threaded_mainloop_signal(loop_, 0);
  return kAudioOK;
}

void Server::releaseLostConnection(const LoopLock& lock) {
  if (connection_ && connection_->lost) {
    if (connection_->ready) logLine("PulseAudio: the server went away");
    lastOutcome_ = Outcome::kNoServer;
    dropConnection(lock);
  }
}

void Server::dropConnection(const LoopLock& /*lock*/) {
  if (!connection_) return;
  // Streams go before their context; a capture of processes stays dead until it is closed.
  for (auto& [id, entry] : captures_) {
    if (entry.generation == connection_->generation) dropInputs(entry);
  }
  pendingAttach_.clear();
  dropHolders();
  pa_context_set_state_callback(connection_->context, nullptr, nullptr);
  pa_context_set_subscribe_callback(connection_->context, nullptr, nullptr);
  pa_context_disconnect(connection_->context);
  pa_context_unref(connection_->context);
  connection_.reset();
  pa_threaded_mainloop_signal(loop_, 0);
}

void Server::onContextState(pa_context* context, void* data) {
  auto* self = static_cast<Server*>(data);
  if (self->connection_ && self->connection_->context == context &&
      !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
    self->connection_->lost = true;
  }
  pa_threaded_mainloop_signal(self->loop_, 0);
}

void Server::onSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                            void* data) {
  auto* self = static_cast<Server*>(data);
  if (!self->connection_ || self->connection_->context != context) return;
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SERVER:  // a new default sink, among others
      self->followDefaultSink();
      return;
    case PA_SUBSCRIPTION_EVENT_SINK:
      if (kind == PA_SUBSCRIPTION_EVENT_NEW) self->holdSinkLatencies();
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) self->dropHolder(index);
      return;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        for (auto& [id, entry] : self->captures_) {
          self->dropInput(entry, index);
          entry.refusals.erase(index);
        }
      } else {
        // New, or moved to another sink, which ends the streams attached to it.
        self->followSinkInput(index);
      }
      if (kind != PA_SUBSCRIPTION_EVENT_CHANGE) self->notice();
      return;
    case PA_SUBSCRIPTION_EVENT_CLIENT:
      if (kind == PA_SUBSCRIPTION_EVENT_CHANGE) return;
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) self->pendingAttach_.erase(index);
      self->notice();
      return;
    default:
      return;
  }
}

void Server::notice() {
  std::lock_guard guard(noticeMutex_);
  if (processNotice_) processNotice_();
}

void Server::followSinkInput(uint32_t sinkInput) {
  if (!connected()) return;
  const uint64_t generation = connection_->generation;
  if (std::none_of(captures_.begin(), captures_.end(), [&](const auto& entry) {
        return !entry.second.global && entry.second.generation == generation;
      })) {
    return;
  }
  // Nothing may wait on the loop thread: the answers come as callbacks. Dropping the
  // connection cancels what is still pending, and the server outlives its connections.
  pa_operation* operation = pa_context_get_sink_input_info(
      connection_->context, sinkInput,
      [](pa_context* context, const pa_sink_input_info* info, int eol, void* data) {
        auto* self = static_cast<Server*>(data);
        // Gone already: nothing to follow.
        if (eol != 0 || info == nullptr || info->client == PA_INVALID_INDEX) return;
        if (!self->connection_ || self->connection_->context != context) return;
        const uint32_t client = info->client;
        const bool wanted =
            std::any_of(self->captures_.begin(), self->captures_.end(), [&](const auto& entry) {
              return self->alive(entry.second) && entry.second.clients.contains(client) &&
                     !entry.second.inputs.contains(info->index);
            });
        if (!wanted) return;
        // Whose it is gets checked now, at the moment of attaching. A lookup that finds the
        // sink input already taken by an earlier one does nothing.
        self->pendingAttach_[client].insert(info->index);
        pa_operation* lookup = pa_context_get_client_info(
            context, client,
            [](pa_context* context, const pa_client_info* info, int eol, void* data) {
              auto* self = static_cast<Server*>(data);
              if (eol != 0 || info == nullptr) return;
              if (!self->connection_ || self->connection_->context != context) return;
              self->attachWaiting(*info);
            },
            self);
        if (lookup != nullptr) {
          pa_operation_unref(lookup);
        } else {
          self->pendingAttach_.erase(client);
        }
      },
      this);
  if (operation != nullptr) pa_operation_unref(operation);
}

void Server::attachWaiting(const pa_client_info& client) {
  const auto waiting = pendingAttach_.find(client.index);
  if (waiting == pendingAttach_.end()) return;
  const std::set<uint32_t> sinkInputs = std::move(waiting->second);
  pendingAttach_.erase(waiting);
  const auto pid = clientPid(client);
  for (auto& [id, entry] : captures_) {
    if (!alive(entry)) continue;
    const auto owner = entry.clients.find(client.index);
    if (owner == entry.clients.end()) continue;
    if (!pid || *pid != owner->second) {
      logLine("PulseAudio: client " + std::to_string(client.index) +
              " is no longer the process we capture; its streams are left alone");
      continue;
    }
    for (const uint32_t sinkInput : sinkInputs) {
      if (!entry.inputs.contains(sinkInput)) addInput(entry, sinkInput, nullptr, client.index);
    }
  }
}

void Server::followDefaultSink() {
  if (!connected()) return;
  const uint64_t generation = connection_->generation;
  if (std::none_of(captures_.begin(), captures_.end(), [&](const auto& entry) {
        return entry.second.global && entry.second.generation == generation;
      })) {
    return;
  }
  pa_operation* server = pa_context_get_server_info(
      connection_->context,
      [](pa_context* context, const pa_server_info* info, void* data) {
        if (info == nullptr || info->default_sink_name == nullptr) return;
        pa_operation* sink = pa_context_get_sink_info_by_name(
            context, info->default_sink_name,
            [](pa_context* context, const pa_sink_info* info, int eol, void* data) {
              if (eol != 0 || info == nullptr || info->monitor_source_name == nullptr) return;
              auto* self = static_cast<Server*>(data);
              if (!self->connection_ || self->connection_->context != context) return;
              self->armGlobalCaptures(info->monitor_source_name);
            },
            data);
        if (sink != nullptr) pa_operation_unref(sink);
      },
      this);
  if (server != nullptr) pa_operation_unref(server);
}

void Server::armGlobalCaptures(const char* monitor) {
  pa_context* context = connection_->context;
  for (auto& [id, entry] : captures_) {
    if (!entry.global || !alive(entry)) continue;
    const auto input = entry.inputs.find(PA_INVALID_INDEX);
    if (input == entry.inputs.end()) {
      logLine("PulseAudio: global capture " + std::to_string(id) + " records " + monitor);
      addInput(entry, PA_INVALID_INDEX, monitor);
      continue;
    }
    pa_stream* stream = input->second->stream;
    if (pa_stream_get_state(stream) != PA_STREAM_READY) continue;
    const char* device = pa_stream_get_device_name(stream);
    if (device != nullptr && std::strcmp(device, monitor) == 0) continue;
    logLine("PulseAudio: global capture " + std::to_string(id) + " follows the default sink to " +
            monitor);
    pa_operation* move = pa_context_move_source_output_by_name(context, pa_stream_get_index(stream),
                                                               monitor, nullptr, nullptr);
    if (move != nullptr) pa_operation_unref(move);
  }
}

bool Server::addInput(CaptureEntry& entry, uint32_t sinkInput, const char* device,
                      uint32_t client) {
  pa_context* context = connection_->context;
  const pa_sample_spec sampleFormat{.format = PA_SAMPLE_FLOAT32NE,
                                    .rate = entry.rate,
                                    .channels = static_cast<uint8_t>(kCaptureChannels)};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, entry.name.c_str());
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
  pa_stream* stream =
      pa_stream_new_with_proplist(context, entry.name.c_str(), &sampleFormat, &map, props);
  pa_proplist_free(props);
  if (stream == nullptr) {
    logLine(std::string("PulseAudio: cannot make a capture stream: ") +
            pa_strerror(pa_context_errno(context)));
    return false;
  }
  // The server picks the monitor of the sink that the sink input plays on.
  if (sinkInput != PA_INVALID_INDEX && pa_stream_set_monitor_stream(stream, sinkInput) < 0) {
    pa_stream_unref(stream);
    return false;
  }
  auto input = std::make_unique<Input>();
  input->capture = &entry;
  input->stream = stream;
  input->sinkInput = sinkInput;
  input->client = client;
  // A monitor holds what is played, whoever plays it; a sink input's stream waits until the
  // server shows whose the sink input it is attached to is.
  input->confirmed = sinkInput == PA_INVALID_INDEX;
  if (!input->confirmed) input->held.assign(entry.rate / kHoldDivisor * kCaptureChannels, 0.0f);
  pa_stream_set_state_callback(stream, &Server::onInputState, input.get());
  pa_stream_set_read_callback(stream, &Server::onRead, input.get());
  const pa_buffer_attr attr{.maxlength = kMaxQueuedBytes,
                            .tlength = static_cast<uint32_t>(-1),
                            .prebuf = static_cast<uint32_t>(-1),
                            .minreq = static_cast<uint32_t>(-1),
                            .fragsize = kFragmentBytes};
  if (pa_stream_connect_record(stream, device, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
    logLine("PulseAudio: cannot record " +
            (device != nullptr ? std::string(device) : "sink input " + std::to_string(sinkInput)) +
            ": " + pa_strerror(pa_context_errno(context)));
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    return false;
  }
  entry.inputs.emplace(sinkInput, std::move(input));
  entry.mix->join(sinkInput);
  return true;
}

void Server::dropInput(CaptureEntry& entry, uint32_t sinkInput) {
  const auto found = entry.inputs.find(sinkInput);
  if (found == entry.inputs.end()) return;
  pa_stream* stream = found->second->stream;
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  entry.inputs.erase(found);
  entry.mix->leave(sinkInput, entry.block.get());
}

void Server::dropInputs(CaptureEntry& entry) {
  while (!entry.inputs.empty())
    dropInput(entry, entry.inputs.begin()->first);
}

void Server::onInputState(pa_stream* stream, void* data) {
  auto* input = static_cast<Input*>(data);
  CaptureEntry& entry = *input->capture;
  pa_threaded_mainloop_signal(entry.loop, 0);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    // What the server gives is what we asked for, or nothing reaches the block.
    const pa_sample_spec* got = pa_stream_get_sample_spec(stream);
    if (got != nullptr && got->format == PA_SAMPLE_FLOAT32NE && got->rate == entry.rate &&
        got->channels == kCaptureChannels) {
      input->wasReady = true;
      entry.refusals.erase(input->sinkInput);
      if (!input->confirmed) entry.server->requestConfirmation(*input);
      return;
    }
    logLine("PulseAudio: a capture stream got a format we did not ask for; it is dropped");
    entry.refusals[input->sinkInput] = kMaxRefusals;
  } else if (PA_STREAM_IS_GOOD(state)) {
    return;
  }
  // Failed or ended on the server's side: a sink input that moves to another sink ends the
  // streams attached to it, and one that goes away ends them for good. The stream is
  // referenced while this callback runs, so it may go now.
  const uint32_t sinkInput = input->sinkInput;
  const uint32_t client = input->client;
  const bool ran = input->wasReady;
  if (!ran && ++entry.refusals[sinkInput] == kMaxRefusals) {
    logLine("PulseAudio: the server refuses to record sink input " + std::to_string(sinkInput) +
            "; it is left alone");
  }
  entry.server->dropInput(entry, sinkInput);
  if (const auto refused = entry.refusals.find(sinkInput);
      refused != entry.refusals.end() && refused->second >= kMaxRefusals) {
    return;
  }
  if (sinkInput == PA_INVALID_INDEX) {
    entry.server->followDefaultSink();
  } else if (ran && entry.server->alive(entry) && entry.clients.contains(client) &&
             entry.server->addInput(entry, sinkInput, nullptr, client)) {
    // Most likely moved to another sink, which renders it at once: attached again without
    // waiting for the server's word on whose it is, which comes before any of its audio
    // passes. A sink input that went away fails the new stream.
  } else {
    entry.server->followSinkInput(sinkInput);
  }
}

void Server::requestConfirmation(const Input& input) {
  // An answer that comes while the stream still runs is about the sink input it is attached
  // to: the server would have ended the stream before it answered about a newer one.
  pa_operation* operation = pa_context_get_sink_input_info(
      connection_->context, input.sinkInput,
      [](pa_context* context, const pa_sink_input_info* info, int eol, void* data) {
        auto* self = static_cast<Server*>(data);
        // Gone: its streams end, or have ended.
        if (eol != 0 || info == nullptr) return;
        if (!self->connection_ || self->connection_->context != context) return;
        self->confirmSinkInput(*info);
      },
      this);
  if (operation != nullptr) pa_operation_unref(operation);
}

void Server::confirmSinkInput(const pa_sink_input_info& info) {
  bool ask = false;
  for (auto& [id, entry] : captures_) {
    if (!alive(entry)) continue;
    const auto found = entry.inputs.find(info.index);
    if (found == entry.inputs.end()) continue;
    Input& input = *found->second;
    if (input.confirmed || !input.wasReady || input.ownerSeen) continue;
    if (info.client != input.client || !entry.clients.contains(info.client)) {
      logLine("PulseAudio: sink input " + std::to_string(info.index) +
              " is no longer a stream of client " + std::to_string(input.client) +
              "; its stream is removed unheard");
      dropInput(entry, info.index);
      continue;
    }
    input.ownerSeen = true;
    ask = true;
  }
  if (!ask) return;
  pa_operation* operation = pa_context_get_client_info(
      connection_->context, info.client,
      [](pa_context* context, const pa_client_info* info, int eol, void* data) {
        auto* self = static_cast<Server*>(data);
        if (!self->connection_ || self->connection_->context != context) return;
        if (eol != 0 || info == nullptr) return;
        self->confirmClient(*info);
      },
      this);
  if (operation != nullptr) pa_operation_unref(operation);
}

void Server::confirmClient(const pa_client_info& client) {
  const auto pid = clientPid(client);
  for (auto& [id, entry] : captures_) {
    if (!alive(entry)) continue;
    const auto owner = entry.clients.find(client.index);
    if (owner == entry.clients.end()) continue;
    std::vector<uint32_t> strangers;
    for (auto& [sinkInput, input] : entry.inputs) {
      if (input->client != client.index || input->confirmed || !input->ownerSeen) continue;
      if (!pid || *pid != owner->second) {
        strangers.push_back(sinkInput);
        continue;
      }
      input->confirmed = true;
      if (input->heldFrames > 0) {
        entry.mix->add(sinkInput, input->held.data(), input->heldFrames, entry.block.get());
      }
      input->heldFrames = 0;
      std::vector<float>().swap(input->held);
    }
    for (const uint32_t sinkInput : strangers) {
      logLine("PulseAudio: client " + std::to_string(client.index) +
              " is no longer the process we capture; its stream is removed unheard");
      dropInput(entry, sinkInput);
    }
  }
}

bool Server::capturesProcesses() const {
  return std::any_of(captures_.begin(), captures_.end(), [&](const auto& entry) {
    return !entry.second.global && alive(entry.second);
  });
}

void Server::holdSinkLatencies() {
  if (!connected() || connection_->onPipeWire || !capturesProcesses()) return;
  pa_operation* operation = pa_context_get_sink_info_list(
      connection_->context,
      [](pa_context* context, const pa_sink_info* info, int eol, void* data) {
        auto* self = static_cast<Server*>(data);
        if (eol != 0 || info == nullptr) return;
        if (!self->connection_ || self->connection_->context != context) return;
        if (self->capturesProcesses() && !self->holders_.contains(info->index)) {
          self->addHolder(*info);
        }
      },
      this);
  if (operation != nullptr) pa_operation_unref(operation);
}

void Server::addHolder(const pa_sink_info& sink) {
  if (sink.monitor_source_name == nullptr) return;
  pa_context* context = connection_->context;
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "Capture latency");
  // In the sink's own format, so that the server converts nothing for it.
  pa_stream* stream = pa_stream_new_with_proplist(context, "Capture latency", &sink.sample_spec,
                                                  &sink.channel_map, props);
  pa_proplist_free(props);
  if (stream == nullptr) return;
  pa_stream_set_state_callback(
      stream,
      [](pa_stream* stream, void* data) {
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return;
        auto* self = static_cast<Server*>(data);
        const auto found =
            std::find_if(self->holders_.begin(), self->holders_.end(),
                         [&](const auto& holder) { return holder.second == stream; });
        if (found != self->holders_.end()) self->dropHolder(found->first);
      },
      this);
  // Corked, it is sent nothing; should anything come, it is thrown away unread.
  pa_stream_set_read_callback(
      stream,
      [](pa_stream* stream, size_t, void*) {
        const void* samples = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0 &&
               pa_stream_peek(stream, &samples, &bytes) == 0 && bytes > 0) {
          pa_stream_drop(stream);
        }
      },
      nullptr);
  const auto fragment =
      static_cast<uint32_t>(pa_usec_to_bytes(kHeldSinkLatency, &sink.sample_spec));
  const pa_buffer_attr attr{.maxlength = static_cast<uint32_t>(-1),
                            .tlength = static_cast<uint32_t>(-1),
                            .prebuf = static_cast<uint32_t>(-1),
                            .minreq = static_cast<uint32_t>(-1),
                            .fragsize = fragment};
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                     PA_STREAM_DONT_MOVE | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
  if (pa_stream_connect_record(stream, sink.monitor_source_name, &attr, flags) < 0) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    return;
  }
  holders_.emplace(sink.index, stream);
}

void Server::dropHolder(uint32_t sink) {
  const auto found = holders_.find(sink);
  if (found == holders_.end()) return;
  pa_stream* stream = found->second;
  holders_.erase(found);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

void Server::dropHolders() {
  while (!holders_.empty())
    dropHolder(holders_.begin()->first);
}

void Server::setProcessNotice(std::function<void()> notice) {
  std::lock_guard guard(noticeMutex_);
  processNotice_ = std::move(notice);
}

// The seam's calls.

std::optional<int32_t> Server::clientPid(const pa_client_info& client) {
  // The pid is only the client's word: take it once /proc shows that process running the
  // binary it names. That never names us.
  const auto reported =
      platform::parsePid(pa_proplist_gets(client.proplist, PA_PROP_APPLICATION_PROCESS_ID));
  const char* binary = pa_proplist_gets(client.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  if (!reported || binary == nullptr) return std::nullopt;
  return platform::resolveReportedPid(processTable_, *reported, binary, ::getpid());
}

AudioExpected<std::vector<ServerProcess>> Server::processes() {
  struct Client {
    uint32_t index = 0;
    int32_t pid = 0;
    std::string appId;
  };
  struct Listing {
    std::vector<Client> clients;
    std::set<uint32_t> playing;    // clients with a running playback stream
    std::set<uint32_t> recording;  // clients with a running capture stream
    Server* server = nullptr;
    bool refused = false;  // the server answered a listing with an error
  } listing;
  listing.server = this;
  std::vector<ServerProcess> list;
  const AudioStatus status = whenConnected([&](const LoopLock& lock) {
    pa_context* context = connection_->context;
    const uint64_t generation = connection_->generation;
    pa_operation* clients = pa_context_get_client_info_list(
        context,
        [](pa_context*, const pa_client_info* info, int eol, void* data) {
          auto* listing = static_cast<Listing*>(data);
          if (eol < 0) listing->refused = true;
          if (eol != 0 || info == nullptr) return;
          const auto pid = listing->server->clientPid(*info);
          if (!pid) return;
          const char* appId = pa_proplist_gets(info->proplist, "application.flatpak.id");
          if (appId == nullptr)
            appId = pa_proplist_gets(info->proplist, "pipewire.access.portal.app_id");
          listing->clients.push_back({info->index, *pid, appId != nullptr ? appId : ""});
        },
        &listing);
    pa_operation* playback = pa_context_get_sink_input_info_list(
        context,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
          if (eol < 0) static_cast<Listing*>(data)->refused = true;
          if (eol != 0 || info == nullptr || info->corked != 0) return;
          if (info->client != PA_INVALID_INDEX)
            static_cast<Listing*>(data)->playing.insert(info->client);
        },
        &listing);
    pa_operation* recording = pa_context_get_source_output_info_list(
        context,
        [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
          if (eol < 0) static_cast<Listing*>(data)->refused = true;
          if (eol != 0 || info == nullptr || info->corked != 0) return;
          if (info->client != PA_INVALID_INDEX)
            static_cast<Listing*>(data)->recording.insert(info->client);
        },
        &listing);
    // Each is finished, or cancelled, before the listing goes.
    const bool complete = finish(lock, clients) & finish(lock, playback) & finish(lock, recording);
    if (!current(generation)) return kAudioNotRunning;
    if (!complete) return kAudioNotReady;
    if (listing.refused) {
      logLine(std::string("PulseAudio: the server refused to list its clients: ") +
              pa_strerror(pa_context_errno(context)));
      return kAudioFailed;
    }
    const uint32_t own = pa_context_get_index(context);
    for (const Client& client : listing.clients) {
      list.push_back({.id = processId(generation, client.index),
                      .pid = client.pid,
                      .appId = platform::validUTF8(client.appId),
                      // Our own capture streams are not the application capturing.
                      .input = client.index != own && listing.recording.contains(client.index),
                      .output = listing.playing.contains(client.index)});
    }
    return kAudioOK;
  });
  if (status != kAudioOK) return AudioError{status};
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return list;
}

AudioExpected<backends::OpenedCapture> Server::openCapture(const CaptureTarget& target) {
  uint64_t id = 0;
  uint32_t rate = 0;
  const AudioStatus status =
      whenConnected([&](const LoopLock& lock) { return makeCapture(lock, target, id, rate); });
  if (status != kAudioOK) return AudioError{status};
  return backends::OpenedCapture{
      .id = id, .requested = {.rate = static_cast<double>(rate), .channels = kCaptureChannels}};
}

AudioStatus Server::readDefaultSink(const LoopLock& lock, DefaultSink& sink) {
  pa_context* context = connection_->context;
  const uint64_t generation = connection_->generation;
  const bool named = finish(lock, pa_context_get_server_info(
                                      context,
                                      [](pa_context*, const pa_server_info* info, void* data) {
                                        if (info == nullptr) return;
                                        auto* sink = static_cast<DefaultSink*>(data);
                                        if (info->default_sink_name != nullptr) {
                                          sink->name = info->default_sink_name;
                                        }
                                        sink->onPipeWire =
                                            info->server_name != nullptr &&
                                            std::strstr(info->server_name, "PipeWire") != nullptr;
                                      },
                                      &sink));
  if (!current(generation)) return kAudioNotRunning;
  if (!named) return kAudioNotReady;
  connection_->onPipeWire = sink.onPipeWire;
  if (sink.name.empty()) {
    logLine("PulseAudio: the server has no default sink");
    return kAudioFailed;
  }
  const bool found =
      finish(lock, pa_context_get_sink_info_by_name(
                       context, sink.name.c_str(),
                       [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                         if (eol != 0 || info == nullptr) return;
                         auto* sink = static_cast<DefaultSink*>(data);
                         if (info->monitor_source_name != nullptr) {
                           sink->monitor = info->monitor_source_name;
                         }
                         sink->rate = info->sample_spec.rate;
                       },
                       &sink));
  if (!current(generation)) return kAudioNotRunning;
  if (!found || sink.monitor.empty() || sink.rate == 0) {
    logLine("PulseAudio: cannot find the monitor of sink " + sink.name);
    return found ? kAudioFailed : kAudioNotReady;
  }
  return kAudioOK;
}

AudioStatus Server::makeCapture(const LoopLock& lock, const CaptureTarget& target, uint64_t& id,
                                uint32_t& rate) {
  const uint64_t generation = connection_->generation;
  std::map<uint32_t, int32_t> clients;
  if (const AudioStatus status = resolveClients(lock, target.processes, clients)) return status;
  // At the default sink's rate: the server then only converts samples there.
  DefaultSink sink;
  if (const AudioStatus status = readDefaultSink(lock, sink)) return status;

  id = nextCapture_++;
  CaptureEntry& entry = captures_[id];
  entry.id = id;
  entry.generation = generation;
  entry.global = target.processes.empty();
  entry.name = target.name.empty() ? kCaptureDescription : platform::validUTF8(target.name);
  entry.rate = rate = sink.rate;
  entry.clients = std::move(clients);
  entry.server = this;
  entry.loop = loop_;
  entry.mix =
      std::make_unique<pulse::StreamMix>(kCaptureChannels, kMixFrames, sink.rate / kMaxSkewDivisor);
  // A capture that is not made leaves nothing behind.
  const auto discard = [&] {
    dropInputs(captures_.at(id));
    captures_.erase(id);
  };

  if (entry.global) {
    if (!addInput(entry, PA_INVALID_INDEX, sink.monitor.c_str())) {
      discard();
      return kAudioFailed;
    }
  } else {
    // The sink inputs the processes play on now; those they open later follow by notice.
    std::vector<OwnedSinkInput> playing;
    const bool listed = listSinkInputs(lock, captures_.at(id).clients, playing);
    if (!current(generation)) {
      discard();
      return kAudioNotRunning;
    }
    if (!listed) {
      discard();
      return kAudioNotReady;
    }
    // Who the clients are was read under this same lock a moment ago; a sink input that
    // went since fails its stream and is skipped.
    CaptureEntry& made = captures_.at(id);
    for (const auto& [sinkInput, client] : playing) {
      if (!made.inputs.contains(sinkInput)) addInput(made, sinkInput, nullptr, client);
    }
  }
  settleInputs(lock, id);
  if (!current(generation)) {
    discard();
    return kAudioNotRunning;
  }
  CaptureEntry& made = captures_.at(id);
  if (made.global && made.inputs.empty()) {
    logLine("PulseAudio: the server refused to record " + sink.monitor);
    discard();
    return kAudioFailed;
  }
  if (!made.global) holdSinkLatencies();
  return kAudioOK;
}

AudioStatus Server::resolveClients(const LoopLock& lock, const std::vector<uint64_t>& processes,
                                   std::map<uint32_t, int32_t>& clients) {
  pa_context* context = connection_->context;
  const uint64_t generation = connection_->generation;
  for (const uint64_t process : processes) {
    // An id from an earlier connection names nobody, since a restarted server counts its
    // clients anew.
    if (process >> 32 != generation) return kAudioNoSuchProcess;
    struct Lookup {
      Server* server;
      std::optional<int32_t> pid;
    } lookup{this, std::nullopt};
    const bool answered =
        finish(lock, pa_context_get_client_info(
                         context, static_cast<uint32_t>(process),
                         [](pa_context*, const pa_client_info* info, int eol, void* data) {
                           if (eol != 0 || info == nullptr) return;
                           auto* lookup = static_cast<Lookup*>(data);
                           lookup->pid = lookup->server->clientPid(*info);
                         },
                         &lookup));
    if (!current(generation)) return kAudioNotRunning;
    if (!answered || !lookup.pid) return kAudioNoSuchProcess;
    clients[static_cast<uint32_t>(process)] = *lookup.pid;
  }
  return kAudioOK;
}

bool Server::listSinkInputs(const LoopLock& lock, const std::map<uint32_t, int32_t>& clients,
                            std::vector<OwnedSinkInput>& sinkInputs) {
  struct Playing {
    const std::map<uint32_t, int32_t>* clients;
    std::vector<OwnedSinkInput>* sinkInputs;
  } playing{&clients, &sinkInputs};
  return finish(lock, pa_context_get_sink_input_info_list(
                          connection_->context,
                          [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
                            if (eol != 0 || info == nullptr) return;
                            auto* playing = static_cast<Playing*>(data);
                            if (playing->clients->contains(info->client))
                              playing->sinkInputs->push_back({info->index, info->client});
                          },
                          &playing));
}

void Server::settleInputs(const LoopLock& lock, uint64_t id) {
  // The entry may go while we wait (the server went away): look it up each time.
  waitUntil(lock, kRoundTripDeadline, [&] {
    const auto it = captures_.find(id);
    if (!connected() || it == captures_.end()) return true;
    return std::none_of(it->second.inputs.begin(), it->second.inputs.end(), [](const auto& input) {
      return pa_stream_get_state(input.second->stream) == PA_STREAM_CREATING;
    });
  });
}

void Server::onRead(pa_stream* stream, size_t /*bytes*/, void* data) {
  // On the loop thread with the loop's lock held: no allocation, no log, no other lock.
  auto* input = static_cast<Input*>(data);
  constexpr size_t kFrameBytes = kCaptureChannels * sizeof(float);
  while (pa_stream_readable_size(stream) > 0) {
    const void* samples = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &samples, &bytes) < 0 || bytes == 0) return;
    // A hole is silence of that length.
    CaptureEntry& entry = *input->capture;
    if (input->confirmed) {
      entry.mix->add(input->sinkInput, static_cast<const float*>(samples), bytes / kFrameBytes,
                     entry.block.get());
    } else {
      input->hold(static_cast<const float*>(samples), bytes / kFrameBytes);
    }
    pa_stream_drop(stream);
  }
}

AudioStatus Server::startCapture(uint64_t id, CaptureCallback block) {
  if (!block) return kAudioIllegal;
  return whenConnected([&](const LoopLock& /*lock*/) {
    const auto it = captures_.find(id);
    if (it == captures_.end()) return kAudioIllegal;
    CaptureEntry& entry = it->second;
    if (!alive(entry)) return kAudioNotRunning;
    if (entry.block) return kAudioIllegal;  // one block at a time
    entry.block = std::make_shared<const CaptureCallback>(std::move(block));
    return kAudioOK;
  });
}

AudioStatus Server::stopCapture(uint64_t id) {
  if (!startLoop()) return kAudioNotRunning;
  std::shared_ptr<const CaptureCallback> released;
  AudioStatus status = kAudioOK;
  {
    LoopLock lock(loop_);
    releaseLostConnection(lock);
    const auto it = captures_.find(id);
    if (it == captures_.end()) return connected() ? kAudioOK : kAudioNotRunning;
    CaptureEntry& entry = it->second;
    // The read callbacks run under this lock, so none is running now and none will see
    // the block again.
    released = std::move(entry.block);
    if (!alive(entry)) status = kAudioNotRunning;
  }
  // The block, and what it holds, goes on the caller's thread, outside the loop's lock.
  released.reset();
  return status;
}

AudioStatus Server::retargetCapture(uint64_t id, const std::vector<uint64_t>& processes) {
  return whenConnected([&](const LoopLock& lock) {
    const auto it = captures_.find(id);
    if (it == captures_.end() || it->second.global || processes.empty()) return kAudioIllegal;
    if (!alive(it->second)) return kAudioNotRunning;
    const uint64_t generation = connection_->generation;
    std::map<uint32_t, int32_t> clients;
    if (const AudioStatus status = resolveClients(lock, processes, clients)) return status;
    // The clients that join get their streams before those of the clients that leave go;
    // the streams of a client in both sets stay as they are.
    std::map<uint32_t, int32_t> joining;
    {
      CaptureEntry& entry = captures_.at(id);
      for (const auto& [client, pid] : clients) {
        const auto known = entry.clients.find(client);
        if (known == entry.clients.end() || known->second != pid) joining.emplace(client, pid);
      }
      entry.clients.insert(joining.begin(), joining.end());
    }
    std::vector<OwnedSinkInput> playing;
    if (!joining.empty()) {
      const bool listed = listSinkInputs(lock, joining, playing);
      if (!current(generation)) return kAudioNotRunning;
      if (!listed) return kAudioNotReady;
      CaptureEntry& entry = captures_.at(id);
      for (const auto& [sinkInput, client] : playing) {
        if (!entry.inputs.contains(sinkInput)) addInput(entry, sinkInput, nullptr, client);
      }
      settleInputs(lock, id);
      if (!current(generation)) return kAudioNotRunning;
    }
    CaptureEntry& entry = captures_.at(id);
    entry.clients = std::move(clients);
    std::vector<uint32_t> leaving;
    for (const auto& [sinkInput, input] : entry.inputs) {
      if (!entry.clients.contains(input->client)) leaving.push_back(sinkInput);
    }
    for (const uint32_t sinkInput : leaving)
      dropInput(entry, sinkInput);
    return kAudioOK;
  });
}

AudioCapture::Closed Server::closeCapture(uint64_t id) {
  if (!startLoop()) return {kAudioNotRunning, false};
  std::shared_ptr<const CaptureCallback> released;
  AudioCapture::Closed closed{kAudioNotRunning, false};
  {
    LoopLock lock(loop_);
    releaseLostConnection(lock);
    const auto it = captures_.find(id);
    if (it == captures_.end()) return closed;
    CaptureEntry& entry = it->second;
    released = std::move(entry.block);
    if (!alive(entry)) {
      dropInputs(entry);
      captures_.erase(it);
      return closed;
    }
    const uint64_t generation = entry.generation;
    // The server confirms each removal: a stream turns terminated once it answered.
    std::vector<pa_stream*> streams;
    bool asked = true;
    for (auto& [sinkInput, input] : entry.inputs) {
      pa_stream* stream = input->stream;
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(
          stream,
          [](pa_stream*, void* loop) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
          },
          loop_);
      pa_stream_ref(stream);
      streams.push_back(stream);
      asked = pa_stream_disconnect(stream) == 0 && asked;
    }
    // Nothing of it is followed any more while we wait.
    entry.clients.clear();
    entry.global = false;
    const bool gone = asked && waitUntil(lock, kRoundTripDeadline, [&] {
                        return !current(generation) ||
                               std::all_of(streams.begin(), streams.end(), [](pa_stream* stream) {
                                 return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream));
                               });
                      });
    const bool removed = gone && current(generation) &&
                         std::all_of(streams.begin(), streams.end(), [](pa_stream* stream) {
                           return pa_stream_get_state(stream) == PA_STREAM_TERMINATED;
                         });
    for (pa_stream* stream : streams)
      pa_stream_unref(stream);
    const auto again = captures_.find(id);
    if (again != captures_.end()) {
      dropInputs(again->second);
      captures_.erase(again);
    }
    if (!capturesProcesses()) dropHolders();
    if (removed) {
      closed = {kAudioOK, true};
    } else if (connected()) {
      closed.status = kAudioNotReady;
    }
  }
  released.reset();
  return closed;
}

AudioSystem::Access Server::access() {
  if (!startLoop()) return AudioSystem::Access::kUnreachable;
  LoopLock lock(loop_);
  if (connect(lock) != kAudioOK) {
    return lastOutcome_ == Outcome::kRefused ? AudioSystem::Access::kDenied
                                             : AudioSystem::Access::kUnreachable;
  }
  // Seeing the other clients is what we need; a server that refuses that refuses us.
  struct Answer {
    bool listed = false;
  } answer;
  const uint64_t generation = connection_->generation;
  const bool done = finish(lock, pa_context_get_client_info_list(
                                     connection_->context,
                                     [](pa_context*, const pa_client_info*, int eol, void* data) {
                                       if (eol > 0) static_cast<Answer*>(data)->listed = true;
                                     },
                                     &answer));
  if (!current(generation)) return AudioSystem::Access::kUnreachable;
  if (done && answer.listed) return AudioSystem::Access::kGranted;
  return pa_context_errno(connection_->context) == PA_ERR_ACCESS
             ? AudioSystem::Access::kDenied
             : AudioSystem::Access::kUnreachable;
}

}  // namespace

std::unique_ptr<AudioSystem> makePulseAudioSystem(PulseOptions options) {
  return std::make_unique<backends::ServerAudioSystem<Server>>(std::move(options));
}

}  // namespace vaskerel
