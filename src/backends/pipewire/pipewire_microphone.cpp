// The PipeWire backend's recordings of the default input: their streams, which the session
// manager links to the default input and moves with it, the check that only inputs are
// linked into them, and their calls. When the server goes, a recording keeps its block and
// gets a new stream on the next connection.
#include "backends/pipewire/pipewire_server.h"

namespace vaskerel::pipewire {
namespace {

// Above this a clock rate is taken for a fault, and the recording asks for the fallback.
constexpr double kMaxMicrophoneRate = 384000;

}  // namespace

bool Server::makeMicrophoneStream(MicrophoneEntry& entry) {
  if (!loadStreamAdapter(context_)) return false;
  entry.stream = MicrophoneStream::create(connection_->core, loop_, entry.name, entry.rate);
  if (!entry.stream) return false;
  entry.generation = connection_->generation;
  return true;
}

void Server::rearmMicrophones(const LoopLock& /*lock*/) {
  for (auto& [id, entry] : microphones_) {
    if (entry.stream) continue;
    if (!makeMicrophoneStream(entry)) {
      logLine("PipeWire: cannot record the default input again for recording " +
              std::to_string(id));
      continue;
    }
    if (entry.block) entry.stream->start(entry.block);
  }
  checkMicrophoneLinks();
  microphonesChanged();
}

bool Server::microphoneWaiting() const {
  return std::any_of(microphones_.begin(), microphones_.end(),
                     [](const auto& entry) { return !entry.second.stream; });
}

void Server::checkMicrophoneLinks() {
  if (!connection_ || !connection_->graph) return;
  const Graph& graph = *connection_->graph;
  for (auto& [id, entry] : microphones_) {
    if (!entry.stream) continue;
    const uint32_t node = entry.stream->nodeId();
    bool linked = false;
    bool inputsOnly = true;
    for (const auto& [linkId, link] : graph.links()) {
      if (node == SPA_ID_INVALID || link.inputNode != node) continue;
      linked = true;
      // A node we do not know yet may be a sink's monitor as well as anything else.
      const GraphNode* from = graph.node(link.outputNode);
      if (from == nullptr || !from->input()) inputsOnly = false;
    }
    entry.stream->setLinkedToInputs(linked && inputsOnly);
  }
}

const GraphNode* Server::linkedInput(const Graph& graph, uint32_t node) {
  for (const auto& [linkId, link] : graph.links()) {
    if (node == SPA_ID_INVALID || link.inputNode != node) continue;
    const GraphNode* from = graph.node(link.outputNode);
    if (from != nullptr && from->input()) return from;
  }
  return nullptr;
}

void Server::microphonesChanged() {
  for (const auto& [id, entry] : microphones_) {
    if (entry.changed) entry.changed();
  }
}

void Server::linksChanged() {
  checkMicrophoneLinks();
  // What a recording reports may follow its links (see microphoneInput).
  microphonesChanged();
}

void Server::inputsChanged() {
  // A node's class decides whether a link from it counts.
  checkMicrophoneLinks();
  microphonesChanged();
}

AudioExpected<backends::OpenedMicrophone> Server::openMicrophone(const std::string& name,
                                                                 std::function<void()> changed) {
  uint64_t id = 0;
  uint32_t rate = kMicrophoneFallbackRate;
  std::string detail;
  const AudioStatus status = whenConnected([&](const LoopLock& lock) {
    const double clockRate = connection_->graph->clockRate();
    if (clockRate >= 1 && clockRate <= kMaxMicrophoneRate) rate = static_cast<uint32_t>(clockRate);
    MicrophoneEntry entry{.name = platform::validUTF8(name),
                          .changed = std::move(changed),
                          .rate = rate,
                          .generation = 0,
                          .stream = nullptr,
                          .block = nullptr};
    if (!makeMicrophoneStream(entry)) {
      detail = "PipeWire: cannot create a stream for the default input";
      return kAudioFailed;
    }
    const uint64_t generation = connection_->generation;
    id = nextMicrophone_++;
    microphones_.emplace(id, std::move(entry));
    // Until the node is in the graph, its links could not be told from others'.
    const bool inTime = waitUntil(lock, kRoundTripDeadline, [&] {
      const auto it = microphones_.find(id);
      return !current(generation) || it == microphones_.end() || !it->second.stream ||
             it->second.stream->ready();
    });
    const auto it = microphones_.find(id);
    if (!current(generation) || it == microphones_.end() || !it->second.stream) {
      microphones_.erase(id);
      return kAudioNotRunning;
    }
    if (!inTime || it->second.stream->failed()) {
      microphones_.erase(it);
      detail = inTime ? "PipeWire: the server refused the stream for the default input"
                      : "PipeWire: the stream for the default input did not appear within 2 s";
      return inTime ? kAudioFailed : kAudioNotReady;
    }
    checkMicrophoneLinks();
    return kAudioOK;
  });
  if (status != kAudioOK) return errorFor(status, std::move(detail));
  return backends::OpenedMicrophone{.id = id, .rate = static_cast<double>(rate)};
}

AudioStatus Server::startMicrophone(uint64_t id, CaptureCallback block) {
  return startBlock(microphones_, id, std::move(block),
                    [](MicrophoneEntry& entry) { entry.stream->start(entry.block); });
}

AudioStatus Server::stopMicrophone(uint64_t id) {
  return stopBlock(microphones_, id, [&](MicrophoneEntry& entry) {
    if (!entry.block) return kAudioOK;
    // The block, and what it holds, is released here on the caller's thread, unless the
    // stream still holds it because it did not return in time.
    entry.block.reset();
    if (!entry.stream || entry.stream->stop()) return kAudioOK;
    logLine("PipeWire: the block of recording " + std::to_string(id) +
            " did not return within the deadline");
    return kAudioFailed;
  });
}

std::optional<InputInfo> Server::microphoneInput(uint64_t id) {
  std::optional<InputInfo> input;
  whenConnected([&](const LoopLock& /*lock*/) {
    const auto it = microphones_.find(id);
    if (it == microphones_.end()) return kAudioIllegal;
    const Graph& graph = *connection_->graph;
    // The input that the session manager linked the stream to, else the default one:
    // now and then an update of the "default" metadata never reaches us (PipeWire 0.3.65
    // with WirePlumber 0.4.13), while the links always do.
    const GraphNode* node =
        it->second.stream ? linkedInput(graph, it->second.stream->nodeId()) : nullptr;
    if (node == nullptr) node = graph.defaultInput();
    if (node == nullptr) return kAudioOK;
    // Its format now, else what its properties say.
    input =
        InputInfo{.name = node->description.empty() ? node->name : node->description,
                  .rate = node->formatRate != 0 ? node->formatRate : node->propRate,
                  .channels = node->formatChannels != 0 ? node->formatChannels : node->propChannels,
                  .muted = node->muted};
    return kAudioOK;
  });
  return input;
}

void Server::closeMicrophone(uint64_t id) {
  releasing([&](const LoopLock& /*lock*/) {
    const auto it = microphones_.find(id);
    if (it == microphones_.end()) return;
    it->second.block.reset();
    // Stops the block; one that does not leave in time keeps its stream.
    microphones_.erase(it);
  });
}

}  // namespace vaskerel::pipewire
