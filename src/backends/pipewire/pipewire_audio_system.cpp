// The AudioSystem interface over PipeWire; pipewire_audio_system.h says how the threads
// work together.
#include "backends/pipewire/pipewire_audio_system.h"

#include <pipewire/pipewire.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "backends/common/connection_core.h"
#include "backends/common/process_id.h"
#include "backends/pipewire/capture_stream.h"
#include "backends/pipewire/cycle_mix.h"
#include "backends/pipewire/pipewire_graph.h"
#include "backends/pipewire/pipewire_values.h"
#include "backends/server_objects.h"
#include "messaging/log.h"
#include "platform/unicode.h"

namespace vaskerel {
namespace {

using backends::Clock;
using backends::kReconnectInterval;
using backends::kRoundTripDeadline;
using pipewire::AccessFacts;
using pipewire::CaptureStream;
using pipewire::Graph;
using pipewire::GraphClient;
using pipewire::GraphNode;
using pipewire::GraphPort;

constexpr double kFallbackRate = 48000;
// The longest graph cycle that a process capture sums in place: PipeWire's largest quantum.
constexpr size_t kMixFrames = 8192;
constexpr std::string_view kPlaybackClass = "Stream/Output/Audio";
constexpr std::string_view kCaptureClass = "Stream/Input/Audio";
constexpr const char* kCaptureDescription = "Audio capture";

using LoopLock = backends::LoopLock<pw_thread_loop, pw_thread_loop_lock, pw_thread_loop_unlock>;

struct CaptureEntry {
  bool global = false;
  std::string name;  // the stream's description
  // The captured clients by serial (a global id is handed to the next client at once) and
  // their pids; a client leaves the set the moment it goes.
  std::set<uint64_t> clientSerials;
  std::set<int32_t> pids;
  double rate = 0;
  uint64_t generation = 0;  // the connection whose server holds the streams
  // A global capture's one stream (under 0), or one stream per captured client, by serial:
  // a node waits for every node linked into it, so with one stream for all, a client that
  // leaves the graph in mid-cycle would cost the others that cycle. Empty once that
  // connection is gone.
  std::map<uint64_t, pipewire::CaptureStreamPtr> streams;
  // A process capture's streams meet here, each on an input of its own.
  std::shared_ptr<pipewire::CycleMix> mix;
  // The running block, also for a global capture's next stream; null while stopped.
  std::shared_ptr<const CaptureCallback> block;

  bool captures(const GraphClient& client) const {
    return clientSerials.contains(client.serial) && pids.contains(client.pid);
  }
  pipewire::CaptureStream* streamOf(uint64_t serial) const {
    const auto it = streams.find(serial);
    return it == streams.end() ? nullptr : it->second.get();
  }
  // Every stream is in the graph with its ports, or one failed.
  bool settled(const Graph& graph) const {
    return std::all_of(streams.begin(), streams.end(), [&](const auto& entry) {
      return entry.second->failed() || entry.second->ready(graph);
    });
  }
  bool anyFailed() const {
    return std::any_of(streams.begin(), streams.end(),
                       [](const auto& entry) { return entry.second->failed(); });
  }
  // The mix's inputs that streams hold, a bit each.
  uint64_t mixInputs() const {
    uint64_t inputs = 0;
    for (const auto& [serial, stream] : streams)
      inputs |= uint64_t{1} << stream->mixInput();
    return inputs;
  }
};

// Ready once the mirror is complete; a lost one is released by the next call or the watchdog.
struct Connection : backends::ConnectionState {
  pw_core* core = nullptr;
  spa_hook coreListener{};
  std::unique_ptr<Graph> graph;
  std::set<int> pendingSyncs;
};

class Server;
using Core = backends::ConnectionCore<Server, Connection, LoopLock>;

// Everything that the audio system and its captures share. It lives in a shared_ptr so
// that a capture can hold it weakly: a capture that outlives the system finds it gone.
class Server final : public Core, private pipewire::GraphObserver {
 public:
  // A capture's streams meet in its mix, one input each.
  static constexpr size_t kCaptureClientLimit = pipewire::CycleMix::kMaxInputs;

  explicit Server(PipeWireOptions options) : Core("PipeWire"), options_(std::move(options)) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  AudioExpected<std::vector<ServerProcess>> processes();
  // The capture's number in captures_ and the format it asked for.
  AudioExpected<backends::OpenedCapture> openCapture(const CaptureTarget& target);
  AudioSystem::Access access();

  // The calls of a capture, by its number.
  CaptureFormat captureFormat(uint64_t id, const CaptureFormat& requested);
  AudioStatus startCapture(uint64_t id, CaptureCallback block);
  AudioStatus stopCapture(uint64_t id);
  AudioStatus retargetCapture(uint64_t id, const std::vector<uint64_t>& processes);
  AudioCapture::Closed closeCapture(uint64_t id);

 private:
  friend Core;
  // Starts the loop thread, the context and the watchdog once; false when PipeWire
  // cannot even do that.
  bool startLoop();
  LoopLock lockLoop() { return LoopLock(loop_); }
  // Makes a connection and mirrors the registry; what went wrong when it cannot
  // (lastConnection_ tells access() more).
  AudioError openConnection(const LoopLock& lock);
  void dropConnection(const LoopLock& lock);
  bool roundTrip(const LoopLock& lock);
  template <typename Predicate>
  bool waitUntil(const LoopLock& lock, Clock::duration timeout, Predicate done);
  bool alive(const CaptureEntry& entry) const {
    return !entry.streams.empty() && current(entry.generation);
  }
  // A stream for the entry; for a process capture, on one of its mix's free inputs.
  pipewire::CaptureStreamPtr makeStream(CaptureEntry& entry);
  void rearmGlobalCaptures(const LoopLock& lock);
  // Waits until the streams of capture `id` are in the graph with their ports (or one
  // failed, or the capture or the connection is gone); false when that took too long.
  bool waitUntilSettled(const LoopLock& lock, uint64_t id, uint64_t generation);
  void watch(std::stop_token stop);
  // Tells the watchdog to look at the connection now.
  void wakeWatchdog();

  // `detail` says what failed, when the status alone does not.
  AudioStatus makeCapture(const LoopLock& lock, const CaptureTarget& target,
                          backends::OpenedCapture& opened, std::string& detail);
  // The clients that the process ids name now, by serial, and their pids.
  AudioStatus resolveTargets(const std::vector<uint64_t>& processes, std::set<uint64_t>& serials,
                             std::set<int32_t>& pids) const;
  // The client that owns the playback stream whose output `port` is, now; null when the
  // port is no such output, or its client has no serial or pid to check.
  const GraphClient* playbackOwner(const GraphPort& port) const;
  // Links every playback output of the entry's clients into its stream.
  void linkAllInto(const CaptureEntry& entry);
  bool clientRuns(const GraphClient& client, std::string_view mediaClass) const;
  AccessFacts accessFacts() const;

  void nodeChanged(const GraphNode& node) override;
  void clientRemoved(const GraphClient& client) override;
  void portAdded(const GraphPort& port) override;
  void portRemoved(uint32_t portId) override;
  void processesChanged() override;
  void linkIntoCaptures(const GraphPort& port);

  static void onCoreDone(void* data, uint32_t id, int seq);
  static void onCoreError(void* data, uint32_t id, int seq, int res, const char* message);

  PipeWireOptions options_;
  std::once_flag started_;
  bool loopRunning_ = false;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;

  // Guarded by the loop's lock.
  AccessFacts::Connection lastConnection_ = AccessFacts::Connection::kNoServer;
  bool refused_ = false;  // the server turned the connection being made away
  uint64_t nextCapture_ = 1;
  std::map<uint64_t, CaptureEntry> captures_;

  // Never held together with the loop's lock: the loop thread takes it to wake the watchdog.
  std::mutex watchMutex_;
  std::condition_variable_any watchWake_;
  bool watchNeeded_ = false;  // guarded by watchMutex_
  std::jthread watchdog_;
};

Server::~Server() {
  if (watchdog_.joinable()) {
    watchdog_.request_stop();
    watchdog_.join();
  }
  if (loopRunning_) {
    LoopLock lock(loop_);
    captures_.clear();  // stops every block, then removes our links and streams
    dropConnection(lock);
  }
  if (loop_ != nullptr) pw_thread_loop_stop(loop_);
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
}

bool Server::startLoop() {
  std::call_once(started_, [this] {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("vaskerel-pipewire", nullptr);
    if (loop_ == nullptr) return;
    // PipeWire's real-time client configuration, as its own recorder uses: the data loop
    // that runs the block gets a real-time priority where the system grants one, so that
    // other work on the machine does not delay or interrupt it.
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                              pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (context_ == nullptr || pw_thread_loop_start(loop_) < 0) {
      logLine("PipeWire: cannot start a client loop: " + errnoText(errno));
      return;
    }
    loopRunning_ = true;
    watchdog_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  });
  return loopRunning_;
}

template <typename Predicate>
bool Server::waitUntil(const LoopLock& /*lock*/, Clock::duration timeout, Predicate done) {
  timespec deadline{};
  pw_thread_loop_get_time(loop_, &deadline,
                          std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
  while (!done()) {
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) return done();
  }
  return true;
}

bool Server::roundTrip(const LoopLock& lock) {
  if (!connection_ || connection_->lost) return false;
  const uint64_t generation = connection_->generation;
  const int seq = pw_core_sync(connection_->core, PW_ID_CORE, 0);
  if (seq < 0) return false;
  connection_->pendingSyncs.insert(seq);
  const auto same = [&] {
    return connection_ && connection_->generation == generation && !connection_->lost;
  };
  const bool done = waitUntil(lock, kRoundTripDeadline,
                              [&] { return !same() || !connection_->pendingSyncs.contains(seq); });
  if (!same()) return false;
  connection_->pendingSyncs.erase(seq);
  return done;
}

AudioError Server::openConnection(const LoopLock& lock) {
  using Outcome = AccessFacts::Connection;
  refused_ = false;
  static const pw_core_events events = {.version = PW_VERSION_CORE_EVENTS,
                                        .info = nullptr,
                                        .done = &Server::onCoreDone,
                                        .ping = nullptr,
                                        .error = &Server::onCoreError,
                                        .remove_id = nullptr,
                                        .bound_id = nullptr,
                                        .add_mem = nullptr,
                                        .remove_mem = nullptr};
  pw_properties* props = pw_properties_new(nullptr, nullptr);
  if (props != nullptr && !options_.remote.empty()) {
    pw_properties_set(props, PW_KEY_REMOTE_NAME, options_.remote.c_str());
  }
  pw_core* core = pw_context_connect(context_, props, 0);
  if (core == nullptr) {
    const int error = errno;
    lastConnection_ = error == EACCES || error == EPERM ? Outcome::kRefused : Outcome::kNoServer;
    const std::string socket = pipewire::remoteSocket(
        options_.remote, [](const char* name) -> const char* { return ::getenv(name); });
    return {kAudioNotRunning,
            socket.ends_with("is not set") ? socket : socket + ": " + errnoText(error)};
  }
  auto connection = std::make_unique<Connection>();
  connection->core = core;
  connection->generation = nextGeneration();
  pw_core_add_listener(core, &connection->coreListener, &events, this);
  auto* registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  if (registry == nullptr) {
    spa_hook_remove(&connection->coreListener);
    pw_core_disconnect(core);
    lastConnection_ = Outcome::kNoServer;
    return {kAudioNotRunning, "cannot read the registry: " + errnoText(errno)};
  }
  connection->graph = std::make_unique<Graph>(
      registry, static_cast<pipewire::GraphObserver&>(*this),
      options_.processes != nullptr ? *options_.processes : platform::procTable());
  const uint64_t generation = connection->generation;
  connection_ = std::move(connection);
  // The first round trip brings every global, the second the info of those we bound.
  const bool complete = roundTrip(lock) && roundTrip(lock);
  const bool same = connection_ && connection_->generation == generation;
  const bool lost = !same || connection_->lost;
  if (!complete || refused_) {
    // A client that the server holds until someone gives it permissions gets no reply;
    // one that it turns away hears why before the socket closes.
    lastConnection_ = refused_ ? Outcome::kRefused : lost ? Outcome::kNoServer : Outcome::kSilent;
    if (same) dropConnection(lock);
    return {kAudioNotRunning, refused_ ? "the server refused the connection"
                              : lost   ? "the server closed the connection"
                                       : "the server accepted the connection but replied to "
                                         "nothing (no permissions granted yet?)"};
  }
  lastConnection_ = Outcome::kConnected;
  connection_->ready = true;
  pw_thread_loop_signal(loop_, false);
  rearmGlobalCaptures(lock);
  return {kAudioOK};
}

void Server::dropConnection(const LoopLock& /*lock*/) {
  if (!connection_) return;
  // Streams go before the core; a global capture gets a new stream on the next
  // connection, a process capture stays dead until it is closed.
  for (auto& [id, entry] : captures_) {
    entry.streams.clear();
  }
  connection_->graph.reset();
  spa_hook_remove(&connection_->coreListener);
  pw_core_disconnect(connection_->core);
  connection_.reset();
  pw_thread_loop_signal(loop_, false);
}

pipewire::CaptureStreamPtr Server::makeStream(CaptureEntry& entry) {
  CaptureStream::Config config{.nodeName = pipewire::kCaptureNodeName,
                               .description = entry.name,
                               .global = entry.global,
                               .rate = entry.rate,
                               .mix = nullptr,
                               .mixInput = 0};
  if (!entry.global) {
    const int input = std::countr_one(entry.mixInputs());
    if (input >= pipewire::CycleMix::kMaxInputs) {
      logLine("PipeWire: a capture takes at most " +
              std::to_string(pipewire::CycleMix::kMaxInputs) + " clients");
      return nullptr;
    }
    config.mix = entry.mix;
    config.mixInput = input;
  }
  return CaptureStream::create(connection_->core, loop_, config);
}

void Server::rearmGlobalCaptures(const LoopLock& /*lock*/) {
  for (auto& [id, entry] : captures_) {
    if (!entry.global || !entry.streams.empty()) continue;
    auto stream = makeStream(entry);
    if (!stream) {
      logLine("PipeWire: cannot re-arm global capture " + std::to_string(id));
      continue;
    }
    entry.generation = connection_->generation;
    if (entry.block) stream->start(entry.block);
    entry.streams.emplace(0, std::move(stream));
    logLine("PipeWire: global capture " + std::to_string(id) + " re-armed");
  }
}

void Server::wakeWatchdog() {
  {
    std::lock_guard guard(watchMutex_);
    watchNeeded_ = true;
  }
  watchWake_.notify_one();
}

void Server::watch(std::stop_token stop) {
  // Asleep until the server goes away; then once a second while a global capture waits
  // for it to come back. A periodic wake-up would cost CPU time for nothing.
  bool retrying = false;
  while (!stop.stop_requested()) {
    {
      std::unique_lock wake(watchMutex_);
      const auto needed = [this] { return watchNeeded_; };
      if (retrying) {
        watchWake_.wait_for(wake, stop, kReconnectInterval, needed);
      } else {
        watchWake_.wait(wake, stop, needed);
      }
      watchNeeded_ = false;
    }
    if (stop.stop_requested()) break;
    LoopLock lock(loop_);
    releaseLostConnection(lock);
    const auto globalWaiting = [this] {
      return std::any_of(captures_.begin(), captures_.end(), [](const auto& entry) {
        return entry.second.global && entry.second.streams.empty();
      });
    };
    if (!connection_ && globalWaiting()) (void)connect(lock);
    retrying = !connection_ && globalWaiting();
  }
}

void Server::onCoreDone(void* data, uint32_t id, int seq) {
  auto* self = static_cast<Server*>(data);
  if (id != PW_ID_CORE || !self->connection_) return;
  self->connection_->pendingSyncs.erase(seq);
  pw_thread_loop_signal(self->loop_, false);
}

void Server::onCoreError(void* data, uint32_t id, int /*seq*/, int res, const char* message) {
  auto* self = static_cast<Server*>(data);
  if (id != PW_ID_CORE || !self->connection_) return;
  if (res == -EPIPE) {
    self->connection_->lost = true;
    self->wakeWatchdog();
  } else {
    if ((res == -EACCES || res == -EPERM) && !self->connection_->ready) self->refused_ = true;
    logLine(std::string("PipeWire: ") + (message ? message : errnoText(-res)));
  }
  pw_thread_loop_signal(self->loop_, false);
}

// Registry events: follow the captured applications' playback streams.

void Server::nodeChanged(const GraphNode& node) {
  if (node.mediaClass == kPlaybackClass) {
    for (const auto& [id, port] : connection_->graph->ports()) {
      if (port.nodeId == node.id) linkIntoCaptures(port);
    }
  }
  pw_thread_loop_signal(loop_, false);
}

void Server::portAdded(const GraphPort& port) {
  linkIntoCaptures(port);
  pw_thread_loop_signal(loop_, false);
}

void Server::clientRemoved(const GraphClient& client) {
  for (auto& [id, entry] : captures_) {
    entry.clientSerials.erase(client.serial);
  }
}

void Server::portRemoved(uint32_t portId) {
  for (auto& [id, entry] : captures_) {
    for (const auto& [serial, stream] : entry.streams)
      stream->forgetPort(portId);
  }
}

void Server::processesChanged() {
  notice();
}

const GraphClient* Server::playbackOwner(const GraphPort& port) const {
  if (!port.output || port.monitor) return nullptr;
  const Graph& graph = *connection_->graph;
  const GraphNode* node = graph.node(port.nodeId);
  if (node == nullptr || node->mediaClass != kPlaybackClass) return nullptr;
  // The client that owns the node now, whatever held its id before.
  const auto owner = graph.clients().find(node->clientId);
  if (owner == graph.clients().end()) return nullptr;
  const GraphClient* client = owner->second.get();
  return client->serial == 0 || client->pid == 0 ? nullptr : client;
}

void Server::linkIntoCaptures(const GraphPort& port) {
  const GraphClient* client = playbackOwner(port);
  if (client == nullptr) return;
  const Graph& graph = *connection_->graph;
  for (auto& [id, entry] : captures_) {
    if (entry.global || entry.generation != connection_->generation || !entry.captures(*client)) {
      continue;
    }
    pipewire::CaptureStream* stream = entry.streamOf(client->serial);
    if (stream != nullptr && stream->ready(graph)) stream->linkFrom(graph, port);
  }
}

void Server::linkAllInto(const CaptureEntry& entry) {
  const Graph& graph = *connection_->graph;
  for (const auto& [portId, port] : graph.ports()) {
    const GraphClient* client = playbackOwner(port);
    if (client == nullptr || !entry.captures(*client)) continue;
    if (pipewire::CaptureStream* stream = entry.streamOf(client->serial)) {
      stream->linkFrom(graph, port);
    }
  }
}

// The AudioSystem calls.

AudioExpected<std::vector<ServerProcess>> Server::processes() {
  std::vector<ServerProcess> list;
  const AudioStatus status = whenConnected([&](const LoopLock& /*lock*/) {
    const pid_t self = ::getpid();
    for (const auto& [globalId, client] : connection_->graph->clients()) {
      // Without a serial a client could not be told from the next one to get its id.
      if (client->serial == 0 || client->pid < 1) continue;
      const auto id = backends::processId({connection_->generation, client->serial});
      if (!id) continue;
      list.push_back({.id = *id,
                      .pid = client->pid,
                      .appId = client->appId,
                      // Our own capture streams are not the application capturing.
                      .input = client->pid != self && clientRuns(*client, kCaptureClass),
                      .output = clientRuns(*client, kPlaybackClass)});
    }
    return kAudioOK;
  });
  if (status != kAudioOK) return errorFor(status);
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return list;
}

bool Server::clientRuns(const GraphClient& client, std::string_view mediaClass) const {
  const auto& nodes = connection_->graph->nodes();
  return std::any_of(nodes.begin(), nodes.end(), [&](const auto& entry) {
    const GraphNode& node = *entry.second;
    return node.clientId == client.id && node.mediaClass == mediaClass &&
           node.state == PW_NODE_STATE_RUNNING;
  });
}

AudioExpected<backends::OpenedCapture> Server::openCapture(const CaptureTarget& target) {
  backends::OpenedCapture opened;
  std::string detail;
  const AudioStatus status = whenConnected(
      [&](const LoopLock& lock) { return makeCapture(lock, target, opened, detail); });
  if (status == kAudioOK) return opened;
  AudioError error = errorFor(status);
  if (!detail.empty()) error.detail = std::move(detail);
  return error;
}

AudioStatus Server::makeCapture(const LoopLock& lock, const CaptureTarget& target,
                                backends::OpenedCapture& opened, std::string& detail) {
  constexpr const char* kNotMade = "PipeWire: cannot create a capture stream";
  CaptureEntry entry;
  entry.global = target.processes.empty();
  entry.name = target.name.empty() ? kCaptureDescription : platform::validUTF8(target.name);
  if (const AudioStatus status =
          resolveTargets(target.processes, entry.clientSerials, entry.pids)) {
    return status;
  }
  const double clockRate = connection_->graph->clockRate();
  entry.rate = clockRate > 0 ? clockRate : kFallbackRate;
  entry.generation = connection_->generation;
  if (entry.global) {
    auto stream = makeStream(entry);
    if (!stream) {
      detail = kNotMade;
      return kAudioFailed;
    }
    entry.streams.emplace(0, std::move(stream));
  } else {
    entry.mix =
        std::make_shared<pipewire::CycleMix>(pipewire::kCaptureChannels, kMixFrames, entry.rate);
    for (const uint64_t serial : entry.clientSerials) {
      auto stream = makeStream(entry);
      if (!stream) {
        detail = kNotMade;
        return kAudioFailed;
      }
      entry.streams.emplace(serial, std::move(stream));
    }
  }
  const uint64_t id = nextCapture_++;
  const bool global = entry.global;
  const double rate = entry.rate;
  captures_.emplace(id, std::move(entry));
  // Wait until the nodes and their ports are in the graph, so that links can be made and
  // the caller finds the capture complete. The entry may only be looked up again afterwards.
  const uint64_t generation = connection_->generation;
  const bool inTime = waitUntilSettled(lock, id, generation);
  if (!current(generation)) {
    captures_.erase(id);
    return kAudioNotRunning;
  }
  const CaptureEntry& made = captures_.at(id);
  if (!inTime || made.anyFailed()) {
    captures_.erase(id);
    detail = inTime ? "PipeWire: the server refused the capture stream"
                    : "PipeWire: no session manager linked the stream within 2 s";
    return inTime ? kAudioFailed : kAudioNotReady;
  }
  if (!global) {
    linkAllInto(made);
    // The links exist once the server has replied.
    roundTrip(lock);
  }
  opened = {.id = id,
            .requested = {.rate = rate,
                          .channels = pipewire::kCaptureChannels,
                          .bitsPerSample = 32,
                          .isFloat = true,
                          .interleaved = false}};
  return kAudioOK;
}

AudioStatus Server::resolveTargets(const std::vector<uint64_t>& processes,
                                   std::set<uint64_t>& serials, std::set<int32_t>& pids) const {
  for (const uint64_t process : processes) {
    // An id from an earlier connection names nobody: its server counted serials anew.
    const auto key = backends::processKey(process);
    if (!key || key->connection != connection_->generation) return kAudioNoSuchProcess;
    const GraphClient* client = connection_->graph->clientBySerial(key->client);
    if (client == nullptr || client->pid < 1) return kAudioNoSuchProcess;
    serials.insert(key->client);
    pids.insert(client->pid);
  }
  return kAudioOK;
}

CaptureFormat Server::captureFormat(uint64_t id, const CaptureFormat& requested) {
  if (!startLoop()) return requested;
  LoopLock lock(loop_);
  const auto it = captures_.find(id);
  if (it == captures_.end()) return requested;
  const CaptureEntry& entry = it->second;
  CaptureFormat format = requested;
  format.rate = entry.rate;
  // Every stream asks for the same format; the first one's answer stands for them.
  const auto* got = entry.streams.empty() ? nullptr : &entry.streams.begin()->second->format();
  if (got == nullptr || !*got) return format;
  // What the stream really got, so that a format we cannot use is seen and refused.
  format = {.rate = static_cast<double>((*got)->rate), .channels = (*got)->channels};
  switch ((*got)->spaFormat) {
    case SPA_AUDIO_FORMAT_F32:
      break;
    case SPA_AUDIO_FORMAT_F32P:
      format.interleaved = false;
      break;
    case SPA_AUDIO_FORMAT_F64:
      format.bitsPerSample = 64;
      break;
    case SPA_AUDIO_FORMAT_S16:
      format.bitsPerSample = 16;
      format.isFloat = false;
      break;
    case SPA_AUDIO_FORMAT_S32:
      format.isFloat = false;
      break;
    default:
      format.bitsPerSample = 0;
      format.isFloat = false;
      break;
  }
  return format;
}

AudioStatus Server::startCapture(uint64_t id, CaptureCallback block) {
  if (!block) return kAudioIllegal;
  return whenConnected([&](const LoopLock& /*lock*/) {
    const auto it = captures_.find(id);
    if (it == captures_.end()) return kAudioIllegal;
    CaptureEntry& entry = it->second;
    if (!alive(entry)) return kAudioNotRunning;
    // The stream presents its buffers to one block at a time.
    if (entry.block) return kAudioIllegal;
    entry.block = std::make_shared<const CaptureCallback>(std::move(block));
    for (const auto& [serial, stream] : entry.streams)
      stream->start(entry.block);
    return kAudioOK;
  });
}

AudioStatus Server::stopCapture(uint64_t id) {
  AudioStatus status = kAudioNotRunning;
  releasing([&](const LoopLock& /*lock*/) {
    const auto it = captures_.find(id);
    if (it == captures_.end()) {
      status = connected() ? kAudioOK : kAudioNotRunning;
      return;
    }
    CaptureEntry& entry = it->second;
    status = kAudioOK;
    if (entry.block) {
      // The block, and what it holds, is released here on the caller's thread, unless
      // the stream still holds it because it did not return in time.
      entry.block.reset();
      bool stopped = true;
      for (const auto& [serial, stream] : entry.streams)
        stopped = stream->stop() && stopped;
      if (!stopped) {
        logLine("PipeWire: the block of capture " + std::to_string(id) +
                " did not return within the deadline");
        status = kAudioFailed;
      }
    }
    if (status == kAudioOK && !alive(entry)) status = kAudioNotRunning;
  });
  return status;
}

AudioStatus Server::retargetCapture(uint64_t id, const std::vector<uint64_t>& processes) {
  return whenConnected([&](const LoopLock& lock) {
    const auto it = captures_.find(id);
    if (it == captures_.end() || it->second.global || processes.empty()) return kAudioIllegal;
    if (!alive(it->second)) return kAudioNotRunning;
    std::set<uint64_t> serials;
    std::set<int32_t> pids;
    if (const AudioStatus status = resolveTargets(processes, serials, pids)) return status;
    const uint64_t generation = connection_->generation;
    // A change that fails leaves the capture as it was.
    const std::set<uint64_t> formerSerials = it->second.clientSerials;
    const std::set<int32_t> formerPids = it->second.pids;
    const auto undo = [&](CaptureEntry& entry, AudioStatus status) {
      entry.clientSerials = formerSerials;
      entry.pids = formerPids;
      std::erase_if(entry.streams,
                    [&](const auto& stream) { return !formerSerials.contains(stream.first); });
      return status;
    };
    {
      // Both sets for a moment: the clients that join have their streams and links before
      // those of the clients that leave go, and a client in both keeps its stream throughout.
      CaptureEntry& entry = it->second;
      entry.clientSerials.insert(serials.begin(), serials.end());
      entry.pids.insert(pids.begin(), pids.end());
      for (const uint64_t serial : serials) {
        if (entry.streams.contains(serial)) continue;
        auto stream = makeStream(entry);
        if (!stream) return undo(entry, kAudioFull);
        if (entry.block) stream->start(entry.block);
        entry.streams.emplace(serial, std::move(stream));
      }
    }
    const bool inTime = waitUntilSettled(lock, id, generation);
    if (!current(generation)) return kAudioNotRunning;
    // Waiting ran the loop: look the capture up again.
    auto again = captures_.find(id);
    if (again == captures_.end()) return kAudioIllegal;
    if (!inTime || again->second.anyFailed()) {
      return undo(again->second, inTime ? kAudioFailed : kAudioNotReady);
    }
    linkAllInto(again->second);
    roundTrip(lock);
    if (!current(generation)) return kAudioNotRunning;
    again = captures_.find(id);
    if (again == captures_.end()) return kAudioIllegal;
    CaptureEntry& entry = again->second;
    entry.clientSerials = std::move(serials);
    entry.pids = std::move(pids);
    // Their links go with them.
    std::erase_if(entry.streams,
                  [&](const auto& stream) { return !entry.clientSerials.contains(stream.first); });
    // Once the server has answered, nothing of the clients that left reaches the capture.
    roundTrip(lock);
    return current(generation) ? kAudioOK : kAudioNotRunning;
  });
}

bool Server::waitUntilSettled(const LoopLock& lock, uint64_t id, uint64_t generation) {
  return waitUntil(lock, kRoundTripDeadline, [&] {
    const auto it = captures_.find(id);
    return !current(generation) || it == captures_.end() || it->second.settled(*connection_->graph);
  });
}

AudioCapture::Closed Server::closeCapture(uint64_t id) {
  AudioCapture::Closed closed{kAudioNotRunning, false};
  releasing([&](const LoopLock& lock) {
    const auto it = captures_.find(id);
    if (it == captures_.end()) return;
    CaptureEntry& entry = it->second;
    const bool wasAlive = alive(entry);
    entry.block.reset();
    // A block that does not leave in time keeps its stream, in the server too.
    bool stopped = true;
    for (const auto& [serial, stream] : entry.streams)
      stopped = stream->stop() && stopped;
    captures_.erase(it);  // removes our links, then the streams
    if (!wasAlive) return;
    if (!stopped) {
      closed.status = kAudioFailed;
      return;
    }
    // Answer once the server has removed them.
    if (roundTrip(lock)) {
      closed = {kAudioOK, true};
    } else if (connected()) {
      closed.status = kAudioNotReady;
    }
  });
  return closed;
}

AudioSystem::Access Server::access() {
  if (!startLoop()) return AudioSystem::Access::kUnreachable;
  LoopLock lock(loop_);
  if (connect(lock) == kAudioOK) return pipewire::decideAccess(accessFacts());
  AccessFacts facts;
  // A connection that answered once and is gone now: no server.
  if (lastConnection_ != AccessFacts::Connection::kConnected) facts.connection = lastConnection_;
  return pipewire::decideAccess(facts);
}

AccessFacts Server::accessFacts() const {
  AccessFacts facts;
  facts.connection = AccessFacts::Connection::kConnected;
  const Graph& graph = *connection_->graph;
  // Our own client: the server tells its id when it binds our client proxy.
  const uint32_t own =
      pw_proxy_get_bound_id(reinterpret_cast<pw_proxy*>(pw_core_get_client(connection_->core)));
  facts.linkFactory = graph.linkFactoryPermissions();
  for (const auto& [id, client] : graph.clients()) {
    if (id == own) {
      facts.ownAccess = client->access;
    } else {
      facts.foreignObjects.push_back(client->permissions);
    }
  }
  for (const auto& [id, node] : graph.nodes()) {
    if (node->clientId != own) facts.foreignObjects.push_back(node->permissions);
  }
  return facts;
}

}  // namespace

std::unique_ptr<AudioSystem> makePipeWireAudioSystem(PipeWireOptions options) {
  return std::make_unique<backends::ServerAudioSystem<Server>>(std::move(options));
}

}  // namespace vaskerel
