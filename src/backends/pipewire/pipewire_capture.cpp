// The PipeWire backend's captures: their streams, the links from the captured clients'
// playback streams that follow the graph, and the capture calls.
#include "backends/pipewire/pipewire_server.h"

namespace vaskerel::pipewire {

CaptureStreamPtr Server::makeStream(CaptureEntry& entry) {
  CaptureStream::Config config{.nodeName = kCaptureNodeName,
                               .description = entry.name,
                               .global = entry.global,
                               .rate = entry.rate,
                               .mix = nullptr,
                               .mixInput = 0};
  if (!entry.global) {
    const int input = std::countr_one(entry.mixInputs());
    if (input >= CycleMix::kMaxInputs) {
      logLine("PipeWire: a capture takes at most " + std::to_string(CycleMix::kMaxInputs) +
              " clients");
      return nullptr;
    }
    config.mix = entry.mix;
    config.mixInput = input;
  } else if (!loadStreamAdapter(context_)) {
    logLine("PipeWire: cannot load the stream adapter");
    return nullptr;
  }
  return CaptureStream::create(connection_->core, loop_, config);
}

// Registry events: follow the captured applications' playback streams.

void Server::nodeChanged(const GraphNode& node) {
  if (node.mediaClass == kPlaybackClass) {
    for (const auto& [id, port] : connection_->graph->ports()) {
      if (port.nodeId == node.id) linkIntoCaptures(port);
    }
  }
  pw.thread_loop_signal(loop_, false);
}

void Server::portAdded(const GraphPort& port) {
  linkIntoCaptures(port);
  pw.thread_loop_signal(loop_, false);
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
    CaptureStream* stream = entry.streamOf(client->serial);
    if (stream != nullptr && stream->ready(graph)) stream->linkFrom(graph, port);
  }
}

void Server::linkAllInto(const CaptureEntry& entry) {
  const Graph& graph = *connection_->graph;
  for (const auto& [portId, port] : graph.ports()) {
    const GraphClient* client = playbackOwner(port);
    if (client == nullptr || !entry.captures(*client)) continue;
    if (CaptureStream* stream = entry.streamOf(client->serial)) {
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
  if (status != kAudioOK) return errorFor(status, std::move(detail));
  return opened;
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
    entry.mix = std::make_shared<CycleMix>(kCaptureChannels, kMixFrames, entry.rate);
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
                          .channels = kCaptureChannels,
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
  // Every stream asks for the same format; what the first one got stands for them.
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
  // Each stream presents its buffers to the one block.
  return startBlock(captures_, id, std::move(block), [](CaptureEntry& entry) {
    for (const auto& [serial, stream] : entry.streams)
      stream->start(entry.block);
  });
}

AudioStatus Server::stopCapture(uint64_t id) {
  return stopBlock(captures_, id, [&](CaptureEntry& entry) {
    if (!entry.block) return kAudioOK;
    // The block, and what it holds, is released here on the caller's thread, unless the
    // stream still holds it because it did not return in time.
    entry.block.reset();
    bool stopped = true;
    for (const auto& [serial, stream] : entry.streams)
      stopped = stream->stop() && stopped;
    if (stopped) return kAudioOK;
    logLine("PipeWire: the block of capture " + std::to_string(id) +
            " did not return within the deadline");
    return kAudioFailed;
  });
}

AudioStatus Server::retargetCapture(uint64_t id, const std::vector<uint64_t>& processes) {
  return whenConnected([&](const LoopLock& lock) {
    if (const AudioStatus status = checkRetarget(captures_, id, processes)) return status;
    std::set<uint64_t> serials;
    std::set<int32_t> pids;
    if (const AudioStatus status = resolveTargets(processes, serials, pids)) return status;
    const uint64_t generation = connection_->generation;
    // A change that fails leaves the capture as it was.
    const auto it = captures_.find(id);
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
    // Once the server has replied, nothing of the clients that left reaches the capture.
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

}  // namespace vaskerel::pipewire
