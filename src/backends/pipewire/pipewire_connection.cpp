// The PipeWire backend's loop and connection: starting the thread loop, connecting and
// mirroring the registry, the watchdog that releases a lost connection, and access.
#include <sys/stat.h>

#include <cerrno>

#include "backends/pipewire/pipewire_context.h"
#include "backends/pipewire/pipewire_server.h"

namespace vaskerel::pipewire {
namespace {

// libpipewire reports a socket that does not exist as EHOSTDOWN ("Host is down").
std::string connectFailure(const std::string& socket, int error) {
  if (socket.ends_with("is not set")) return socket;
  const std::string path = socket.substr(socket.find('=') + 1);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) return socket + ": no such socket";
  return socket + ": " + errnoText(error);
}

}  // namespace

Server::~Server() {
  if (watchdog_.joinable()) {
    watchdog_.request_stop();
    watchdog_.join();
  }
  if (loopRunning_) {
    LoopLock lock(loop_);
    captures_.clear();  // stops every block, then removes our links and streams
    microphones_.clear();
    dropConnection(lock);
  }
  if (loop_ != nullptr) pw.thread_loop_stop(loop_);
  if (context_ != nullptr) pw.context_destroy(context_);
  if (loop_ != nullptr) pw.thread_loop_destroy(loop_);
}

bool Server::startLoop() {
  std::call_once(started_, [this] {
    // Without the library PipeWire is as absent as without a server: every call says so,
    // and the choice of server moves on.
    if (auto loaded = load_(); !loaded) {
      logLine("PipeWire: " + loaded.error().message);
      loopFailed(loaded.error().message);
      return;
    }
    pw.init(nullptr, nullptr);
    loop_ = pw.thread_loop_new("vaskerel-pipewire", nullptr);
    if (loop_ == nullptr) {
      loopFailed("cannot create a client loop: " + errnoText(errno));
      return;
    }
    // The data loop that runs the block gets a real-time priority where the system grants
    // one, as PipeWire's own recorder has it, so that other work on the machine does not
    // delay or interrupt it.
    std::string notRealtime;
    context_ = newClientContext(pw.thread_loop_get_loop(loop_), notRealtime);
    if (!notRealtime.empty()) {
      logLine("PipeWire: the audio thread runs without a real-time priority: " + notRealtime);
    }
    if (context_ == nullptr || pw.thread_loop_start(loop_) < 0) {
      const std::string why = "cannot start a client loop: " + errnoText(errno);
      logLine("PipeWire: " + why);
      loopFailed(why);
      return;
    }
    loopRunning_ = true;
    watchdog_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  });
  return loopRunning_;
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
  pw_properties* props = pw.properties_new(nullptr, nullptr);
  if (props != nullptr && !options_.server.empty()) {
    pw.properties_set(props, PW_KEY_REMOTE_NAME, options_.server.c_str());
  }
  pw_core* core = pw.context_connect(context_, props, 0);
  if (core == nullptr) {
    const int error = errno;
    lastConnection_ = error == EACCES || error == EPERM ? Outcome::kRefused : Outcome::kNoServer;
    const std::string socket = remoteSocket(
        options_.server, [](const char* name) -> const char* { return ::getenv(name); });
    return {kAudioNotRunning, connectFailure(socket, error)};
  }
  auto connection = std::make_unique<Connection>();
  connection->core = core;
  connection->generation = nextGeneration();
  pw_core_add_listener(core, &connection->coreListener, &events, this);
  auto* registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  if (registry == nullptr) {
    spa_hook_remove(&connection->coreListener);
    pw.core_disconnect(core);
    lastConnection_ = Outcome::kNoServer;
    return {kAudioNotRunning, "cannot read the registry: " + errnoText(errno)};
  }
  connection->graph = std::make_unique<Graph>(
      registry, static_cast<GraphObserver&>(*this),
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
  pw.thread_loop_signal(loop_, false);
  rearmGlobalCaptures(lock);
  rearmMicrophones(lock);
  return {kAudioOK};
}

void Server::dropConnection(const LoopLock& /*lock*/) {
  if (!connection_) return;
  // Streams go before the core; a global capture gets a new stream on the next
  // connection, a process capture stays dead until it is closed.
  for (auto& [id, entry] : captures_) {
    entry.streams.clear();
  }
  for (auto& [id, entry] : microphones_) {
    entry.stream.reset();
  }
  connection_->graph.reset();
  spa_hook_remove(&connection_->coreListener);
  pw.core_disconnect(connection_->core);
  connection_.reset();
  pw.thread_loop_signal(loop_, false);
  microphonesChanged();  // no input while no server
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
  // Asleep until the server goes away; then once a second while a global capture or a
  // recording of the default input waits for it to come back. A periodic wake-up would
  // cost CPU time for nothing.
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
      return microphoneWaiting() ||
             std::any_of(captures_.begin(), captures_.end(), [](const auto& entry) {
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
  pw.thread_loop_signal(self->loop_, false);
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
  pw.thread_loop_signal(self->loop_, false);
}

AudioSystem::Access Server::access() {
  if (!startLoop()) return AudioSystem::Access::kUnreachable;
  LoopLock lock(loop_);
  if (connect(lock) == kAudioOK) return decideAccess(accessFacts());
  AccessFacts facts;
  // A connection that was made once and is gone now: no server.
  if (lastConnection_ != AccessFacts::Connection::kConnected) facts.connection = lastConnection_;
  return decideAccess(facts);
}

AccessFacts Server::accessFacts() const {
  AccessFacts facts;
  facts.connection = AccessFacts::Connection::kConnected;
  const Graph& graph = *connection_->graph;
  // Our own client: the server tells its id when it binds our client proxy.
  const uint32_t own =
      pw.proxy_get_bound_id(reinterpret_cast<pw_proxy*>(pw.core_get_client(connection_->core)));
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

}  // namespace vaskerel::pipewire

namespace vaskerel {

std::unique_ptr<AudioSystem> makePipeWireAudioSystem(PipeWireOptions options,
                                                     LibpipewireLoad load) {
  return std::make_unique<backends::ServerAudioSystem<pipewire::Server>>(std::move(options), load);
}

}  // namespace vaskerel
