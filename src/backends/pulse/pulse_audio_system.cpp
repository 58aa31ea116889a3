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

// What the read callback touches; it lives as long as the stream has callbacks.
struct StreamState {
  pa_stream* stream = nullptr;
  pa_threaded_mainloop* loop = nullptr;
  std::shared_ptr<const CaptureBlock> block;  // null while stopped
};

struct CaptureEntry {
  uint64_t generation = 0;              // the connection whose server holds the stream
  std::unique_ptr<StreamState> stream;  // null once that connection is gone
};

struct Connection {
  pa_context* context = nullptr;
  uint64_t generation = 0;
  bool ready = false;  // connected and subscribed
  bool lost = false;   // failed or went away; released by the next call
};

// Everything that the audio system and its captures share. It lives in a shared_ptr so
// that a capture can hold it weakly: a capture that outlives the system finds it gone.
class Server {
 public:
  explicit Server(PulseOptions options) : options_(std::move(options)) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  AudioExpected<std::vector<ServerProcess>> processes();
  AudioExpected<uint64_t> openCapture(const CaptureTarget& target);
  void setProcessNotice(std::function<void()> notice);
  AudioSystem::Access access();

  CaptureFormat captureFormat(uint64_t id);
  AudioStatus startCapture(uint64_t id, CaptureBlock block);
  AudioStatus stopCapture(uint64_t id);
  AudioCapture::Closed closeCapture(uint64_t id);

 private:
  enum class Outcome { kNoServer, kRefused, kAnswered };

  bool startLoop();
  template <typename Answer>
  AudioStatus whenConnected(Answer answer);
  AudioStatus connect(const LoopLock& lock);
  void releaseLostConnection(const LoopLock& lock);
  void dropConnection(const LoopLock& lock);
  void dropStream(CaptureEntry& entry);
  bool connected() const { return connection_ && connection_->ready && !connection_->lost; }
  bool current(uint64_t generation) const {
    return connected() && connection_->generation == generation;
  }
  bool alive(const CaptureEntry& entry) const { return entry.stream && current(entry.generation); }
  // Waits, releasing the lock, until `done` holds or the timeout passes; true when it held.
  template <typename Predicate>
  bool waitUntil(const LoopLock& lock, Clock::duration timeout, Predicate done);
  // Waits for `operation` (unreferenced here) while the connection lasts; true once done.
  bool finish(const LoopLock& lock, pa_operation* operation);
  AudioStatus makeCapture(const LoopLock& lock, const CaptureTarget& target, uint64_t& id);

  static void onContextState(pa_context* context, void* data);
  static void onSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                             void* data);
  // On the loop thread: global captures record the monitor of the default sink, whichever
  // sink that is now.
  void followDefaultSink(pa_context* context);
  void moveGlobalCaptures(pa_context* context, const char* monitor);
  static void onStreamState(pa_stream* stream, void* data);
  static void onRead(pa_stream* stream, size_t bytes, void* data);

  PulseOptions options_;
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

  // Taken by the loop thread under the loop's lock; never the other way round.
  std::mutex noticeMutex_;
  std::function<void()> processNotice_;  // guarded by noticeMutex_
};

class PulseCapture final : public AudioCapture {
 public:
  PulseCapture(std::weak_ptr<Server> server, uint64_t id) : server_(std::move(server)), id_(id) {}
  ~PulseCapture() override {
    if (!closed_.load()) (void)close();
  }
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  CaptureFormat format() const override {
    const auto server = server_.lock();
    return server ? server->captureFormat(id_) : CaptureFormat{};
  }
  AudioStatus start(CaptureBlock block) override {
    if (closed_.load()) return kAudioIllegal;
    const auto server = server_.lock();
    return server ? server->startCapture(id_, std::move(block)) : kAudioNotRunning;
  }
  AudioStatus stop() override {
    if (closed_.load()) return kAudioOK;  // closing stopped it
    const auto server = server_.lock();
    return server ? server->stopCapture(id_) : kAudioNotRunning;
  }
  Closed close() override {
    if (closed_.exchange(true)) return {kAudioIllegal, false};
    const auto server = server_.lock();
    return server ? server->closeCapture(id_) : Closed{kAudioNotRunning, false};
  }

 private:
  std::weak_ptr<Server> server_;
  uint64_t id_;
  std::atomic<bool> closed_ = false;
};

class PulseAudioSystem final : public AudioSystem {
 public:
  explicit PulseAudioSystem(PulseOptions options)
      : server_(std::make_shared<Server>(std::move(options))) {}

  AudioExpected<std::vector<ServerProcess>> processes() override { return server_->processes(); }
  AudioExpected<std::unique_ptr<AudioCapture>> openCapture(const CaptureTarget& target) override {
    auto opened = server_->openCapture(target);
    if (!opened) return opened.error();
    return std::unique_ptr<AudioCapture>(std::make_unique<PulseCapture>(server_, *opened));
  }
  void setProcessNotice(std::function<void()> notice) override {
    server_->setProcessNotice(std::move(notice));
  }
  Access access() override { return server_->access(); }

 private:
  std::shared_ptr<Server> server_;
};

Server::~Server() {
  if (loopRunning_) {
    LoopLock lock(loop_);
    for (auto& [id, entry] : captures_) {
      dropStream(entry);
    }
    captures_.clear();
    dropConnection(lock);
  }
  if (loopRunning_) pa_threaded_mainloop_stop(loop_);
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

bool Server::startLoop() {
  std::call_once(started_, [this] {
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
    return connected() ? kAudioOK : kAudioNotRunning;
  }
  const auto now = Clock::now();
  if (lastAttempt_ && now - *lastAttempt_ < kReconnectInterval) return kAudioNotRunning;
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
    // A server that turns us away says so before it closes the socket.
    const int error = pa_context_errno(connection_->context);
    lastOutcome_ =
        error == PA_ERR_ACCESS || error == PA_ERR_AUTHKEY ? Outcome::kRefused : Outcome::kNoServer;
    dropConnection(lock);
    return kAudioNotRunning;
  }
  // Ready counts as ready only once the server let us watch its clients.
  connection_->ready = true;
  if (!finish(lock,
              pa_context_subscribe(connection_->context,
                                   static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_CLIENT |
                                                                       PA_SUBSCRIPTION_MASK_SERVER),
                                   nullptr, nullptr))) {
    if (same()) {
      lastOutcome_ = pa_context_errno(connection_->context) == PA_ERR_ACCESS ? Outcome::kRefused
                                                                             : Outcome::kNoServer;
      dropConnection(lock);
    }
    return kAudioNotRunning;
  }
  if (!connected()) return kAudioNotRunning;
  lastOutcome_ = Outcome::kAnswered;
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

void Server::dropStream(CaptureEntry& entry) {
  if (!entry.stream) return;
  pa_stream* stream = entry.stream->stream;
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  entry.stream.reset();
}

void Server::dropConnection(const LoopLock& /*lock*/) {
  if (!connection_) return;
  // Streams go before their context; a capture stays dead until it is closed.
  for (auto& [id, entry] : captures_) {
    if (entry.generation == connection_->generation) dropStream(entry);
  }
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

void Server::onSubscription(pa_context* context, pa_subscription_event_type_t type,
                            uint32_t /*index*/, void* data) {
  auto* self = static_cast<Server*>(data);
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // The server's own changes include a new default sink.
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    self->followDefaultSink(context);
    return;
  }
  if (facility != PA_SUBSCRIPTION_EVENT_CLIENT || kind == PA_SUBSCRIPTION_EVENT_CHANGE) return;
  std::lock_guard guard(self->noticeMutex_);
  if (self->processNotice_) self->processNotice_();
}

void Server::followDefaultSink(pa_context* context) {
  if (!connection_ || connection_->context != context) return;
  const uint64_t generation = connection_->generation;
  if (std::none_of(captures_.begin(), captures_.end(), [&](const auto& entry) {
        return entry.second.stream && entry.second.generation == generation;
      })) {
    return;
  }
  // Nothing may wait on the loop thread: the answers come as callbacks, the server outlives
  // them (dropping the connection cancels what is still pending).
  pa_operation* server = pa_context_get_server_info(
      context,
      [](pa_context* context, const pa_server_info* info, void* data) {
        if (info == nullptr || info->default_sink_name == nullptr) return;
        pa_operation* sink = pa_context_get_sink_info_by_name(
            context, info->default_sink_name,
            [](pa_context* context, const pa_sink_info* info, int eol, void* data) {
              if (eol != 0 || info == nullptr || info->monitor_source_name == nullptr) return;
              static_cast<Server*>(data)->moveGlobalCaptures(context, info->monitor_source_name);
            },
            data);
        if (sink != nullptr) pa_operation_unref(sink);
      },
      this);
  if (server != nullptr) pa_operation_unref(server);
}

void Server::moveGlobalCaptures(pa_context* context, const char* monitor) {
  if (!connection_ || connection_->context != context) return;
  for (auto& [id, entry] : captures_) {
    if (!entry.stream || entry.generation != connection_->generation) continue;
    pa_stream* stream = entry.stream->stream;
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

void Server::setProcessNotice(std::function<void()> notice) {
  std::lock_guard guard(noticeMutex_);
  processNotice_ = std::move(notice);
}

// The seam's calls.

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
    platform::ProcessTable* table = nullptr;
    bool refused = false;  // the server answered a listing with an error
  } listing;
  listing.table = options_.processes != nullptr ? options_.processes : &platform::procTable();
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
          // The pid is only the client's word: take it once /proc shows that process running
          // the binary it names. That never names us.
          const auto reported =
              platform::parsePid(pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID));
          const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
          if (!reported || binary == nullptr) return;
          const auto pid =
              platform::resolveReportedPid(*listing->table, *reported, binary, ::getpid());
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

AudioExpected<uint64_t> Server::openCapture(const CaptureTarget& target) {
  if (!target.processes.empty()) {
    logLine("PulseAudio: process captures are not supported yet");
    return AudioError{kAudioFailed};
  }
  uint64_t id = 0;
  const AudioStatus status =
      whenConnected([&](const LoopLock& lock) { return makeCapture(lock, target, id); });
  if (status != kAudioOK) return AudioError{status};
  return id;
}

AudioStatus Server::makeCapture(const LoopLock& lock, const CaptureTarget& target, uint64_t& id) {
  pa_context* context = connection_->context;
  const uint64_t generation = connection_->generation;
  // The default sink's monitor at the sink's rate: the server then only converts samples.
  struct Sink {
    std::string defaultName;
    std::string monitor;
    uint32_t rate = 0;
  } sink;
  const bool named = finish(lock, pa_context_get_server_info(
                                      context,
                                      [](pa_context*, const pa_server_info* info, void* data) {
                                        if (info != nullptr && info->default_sink_name != nullptr) {
                                          static_cast<Sink*>(data)->defaultName =
                                              info->default_sink_name;
                                        }
                                      },
                                      &sink));
  if (!current(generation)) return kAudioNotRunning;
  if (!named) return kAudioNotReady;
  if (sink.defaultName.empty()) {
    logLine("PulseAudio: the server has no default sink");
    return kAudioFailed;
  }
  const bool found =
      finish(lock, pa_context_get_sink_info_by_name(
                       context, sink.defaultName.c_str(),
                       [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                         if (eol != 0 || info == nullptr) return;
                         auto* sink = static_cast<Sink*>(data);
                         if (info->monitor_source_name != nullptr) {
                           sink->monitor = info->monitor_source_name;
                         }
                         sink->rate = info->sample_spec.rate;
                       },
                       &sink));
  if (!current(generation)) return kAudioNotRunning;
  if (!found || sink.monitor.empty() || sink.rate == 0) {
    logLine("PulseAudio: cannot find the monitor of sink " + sink.defaultName);
    return found ? kAudioFailed : kAudioNotReady;
  }

  const pa_sample_spec sampleFormat{.format = PA_SAMPLE_FLOAT32NE,
                                    .rate = sink.rate,
                                    .channels = static_cast<uint8_t>(kCaptureChannels)};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  pa_proplist* props = pa_proplist_new();
  const std::string name =
      target.name.empty() ? kCaptureDescription : platform::validUTF8(target.name);
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, name.c_str());
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
  pa_stream* stream =
      pa_stream_new_with_proplist(context, name.c_str(), &sampleFormat, &map, props);
  pa_proplist_free(props);
  if (stream == nullptr) {
    logLine(std::string("PulseAudio: cannot make a capture stream: ") +
            pa_strerror(pa_context_errno(context)));
    return kAudioFailed;
  }
  CaptureEntry entry;
  entry.generation = generation;
  entry.stream = std::make_unique<StreamState>();
  entry.stream->stream = stream;
  entry.stream->loop = loop_;
  pa_stream_set_state_callback(stream, &Server::onStreamState, entry.stream.get());
  pa_stream_set_read_callback(stream, &Server::onRead, entry.stream.get());
  const pa_buffer_attr attr{.maxlength = static_cast<uint32_t>(-1),
                            .tlength = static_cast<uint32_t>(-1),
                            .prebuf = static_cast<uint32_t>(-1),
                            .minreq = static_cast<uint32_t>(-1),
                            .fragsize = kFragmentBytes};
  id = nextCapture_++;
  captures_.emplace(id, std::move(entry));
  if (pa_stream_connect_record(stream, sink.monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
    logLine(std::string("PulseAudio: cannot record from ") + sink.monitor + ": " +
            pa_strerror(pa_context_errno(context)));
    dropStream(captures_.at(id));
    captures_.erase(id);
    return kAudioFailed;
  }
  // The entry may be dropped while we wait (the server went away): look it up again after.
  const auto settled = [&] {
    const auto it = captures_.find(id);
    if (!current(generation) || it == captures_.end() || !it->second.stream) return true;
    return pa_stream_get_state(it->second.stream->stream) != PA_STREAM_CREATING;
  };
  const bool inTime = waitUntil(lock, kRoundTripDeadline, settled);
  const auto it = captures_.find(id);
  if (!current(generation) || it == captures_.end() || !it->second.stream) {
    if (it != captures_.end()) captures_.erase(it);
    return kAudioNotRunning;
  }
  const pa_stream_state_t state = pa_stream_get_state(it->second.stream->stream);
  if (!inTime || state != PA_STREAM_READY) {
    if (state == PA_STREAM_FAILED) {
      logLine(std::string("PulseAudio: the capture stream failed: ") +
              pa_strerror(pa_context_errno(context)));
    }
    dropStream(it->second);
    captures_.erase(it);
    return inTime ? kAudioFailed : kAudioNotReady;
  }
  return kAudioOK;
}

void Server::onStreamState(pa_stream* /*stream*/, void* data) {
  pa_threaded_mainloop_signal(static_cast<StreamState*>(data)->loop, 0);
}

void Server::onRead(pa_stream* stream, size_t /*bytes*/, void* data) {
  // On the loop thread with the loop's lock held: no allocation, no log, no other lock.
  auto* state = static_cast<StreamState*>(data);
  while (pa_stream_readable_size(stream) > 0) {
    const void* samples = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &samples, &bytes) < 0 || bytes == 0) return;
    // A hole (no data) is dropped like data.
    if (samples != nullptr && state->block) {
      (*state->block)(
          std::span<const float>(static_cast<const float*>(samples), bytes / sizeof(float)));
    }
    pa_stream_drop(stream);
  }
}

CaptureFormat Server::captureFormat(uint64_t id) {
  if (!startLoop()) return {};
  LoopLock lock(loop_);
  const auto it = captures_.find(id);
  if (it == captures_.end() || !it->second.stream) return {};
  const pa_sample_spec* got = pa_stream_get_sample_spec(it->second.stream->stream);
  if (got == nullptr) return {};
  CaptureFormat format{.rate = static_cast<double>(got->rate), .channels = got->channels};
  // What the stream really got, so that a format we cannot use is seen and refused.
  switch (got->format) {
    case PA_SAMPLE_FLOAT32NE:
      break;
    case PA_SAMPLE_S16NE:
      format.bitsPerSample = 16;
      format.isFloat = false;
      break;
    case PA_SAMPLE_S32NE:
      format.isFloat = false;
      break;
    default:
      format.bitsPerSample = 0;
      format.isFloat = false;
      break;
  }
  return format;
}

AudioStatus Server::startCapture(uint64_t id, CaptureBlock block) {
  if (!block) return kAudioIllegal;
  return whenConnected([&](const LoopLock& /*lock*/) {
    const auto it = captures_.find(id);
    if (it == captures_.end()) return kAudioIllegal;
    CaptureEntry& entry = it->second;
    if (!alive(entry)) return kAudioNotRunning;
    if (entry.stream->block) return kAudioIllegal;  // one block at a time
    entry.stream->block = std::make_shared<const CaptureBlock>(std::move(block));
    return kAudioOK;
  });
}

AudioStatus Server::stopCapture(uint64_t id) {
  if (!startLoop()) return kAudioNotRunning;
  std::shared_ptr<const CaptureBlock> released;
  AudioStatus status = kAudioOK;
  {
    LoopLock lock(loop_);
    releaseLostConnection(lock);
    const auto it = captures_.find(id);
    if (it == captures_.end()) return connected() ? kAudioOK : kAudioNotRunning;
    CaptureEntry& entry = it->second;
    // The read callback runs under this lock, so it is not running now and will not see
    // the block again.
    if (entry.stream) released = std::move(entry.stream->block);
    if (!alive(entry)) status = kAudioNotRunning;
  }
  // The block, and what it holds, goes on the caller's thread, outside the loop's lock.
  released.reset();
  return status;
}

AudioCapture::Closed Server::closeCapture(uint64_t id) {
  if (!startLoop()) return {kAudioNotRunning, false};
  std::shared_ptr<const CaptureBlock> released;
  AudioCapture::Closed closed{kAudioNotRunning, false};
  {
    LoopLock lock(loop_);
    releaseLostConnection(lock);
    const auto it = captures_.find(id);
    if (it == captures_.end()) return closed;
    if (!alive(it->second)) {
      dropStream(it->second);
      captures_.erase(it);
      return closed;
    }
    StreamState& state = *it->second.stream;
    released = std::move(state.block);
    pa_stream* stream = state.stream;
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    const uint64_t generation = it->second.generation;
    // The server confirms the removal: the stream turns terminated once it answered.
    pa_stream_ref(stream);
    const bool asked = pa_stream_disconnect(stream) == 0;
    const bool gone =
        asked && waitUntil(lock, kRoundTripDeadline, [&] {
          return !current(generation) || pa_stream_get_state(stream) == PA_STREAM_TERMINATED;
        });
    const bool removed = gone && current(generation);
    pa_stream_unref(stream);
    const auto again = captures_.find(id);
    if (again != captures_.end()) {
      dropStream(again->second);
      captures_.erase(again);
    }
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
  return std::make_unique<PulseAudioSystem>(std::move(options));
}

}  // namespace vaskerel
