// The PipeWire backend's shared state, its `Server`, and the records of its captures;
// pipewire_audio_system.h says how the threads work together. Its members are defined in
// pipewire_connection.cpp (the loop, the connection, the watchdog, access),
// pipewire_capture.cpp (the capture calls and the links that follow the graph) and
// pipewire_microphone.cpp (the recordings of the default input).
#pragma once

#include <pipewire/pipewire.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "backends/common/connection_core.h"
#include "backends/common/process_id.h"
#include "backends/common/server_objects.h"
#include "backends/pipewire/capture_stream.h"
#include "backends/pipewire/cycle_mix.h"
#include "backends/pipewire/libpipewire.h"
#include "backends/pipewire/microphone_stream.h"
#include "backends/pipewire/pipewire_audio_system.h"
#include "backends/pipewire/pipewire_context.h"
#include "backends/pipewire/pipewire_graph.h"
#include "backends/pipewire/pipewire_values.h"
#include "messaging/log.h"
#include "platform/unicode.h"

namespace vaskerel::pipewire {

using backends::Clock;
using backends::kReconnectInterval;
using backends::kRoundTripDeadline;

constexpr double kFallbackRate = 48000;
// The longest graph cycle that a process capture sums in place: PipeWire's largest quantum.
constexpr size_t kMixFrames = 8192;
constexpr std::string_view kPlaybackClass = "Stream/Output/Audio";
constexpr std::string_view kCaptureClass = "Stream/Input/Audio";
constexpr const char* kCaptureDescription = "Audio capture";

// The loop lock's calls, through the table.
inline void lockThreadLoop(pw_thread_loop* loop) {
  pw.thread_loop_lock(loop);
}
inline void unlockThreadLoop(pw_thread_loop* loop) {
  pw.thread_loop_unlock(loop);
}
using LoopLock = backends::LoopLock<pw_thread_loop, lockThreadLoop, unlockThreadLoop>;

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
  std::map<uint64_t, CaptureStreamPtr> streams;
  // A process capture's streams meet here, each on an input of its own.
  std::shared_ptr<CycleMix> mix;
  // The running block, also for a global capture's next stream; null while stopped.
  std::shared_ptr<const CaptureCallback> block;

  bool captures(const GraphClient& client) const {
    return clientSerials.contains(client.serial) && pids.contains(client.pid);
  }
  CaptureStream* streamOf(uint64_t serial) const {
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

// A recording of the default input; its stream lives on one connection, and the next
// connection gets a new one.
struct MicrophoneEntry {
  std::string name;  // the stream's media.name
  std::function<void()> changed;
  // What its streams deliver: the graph's rate when it was opened, so that our resampler
  // converts to 16 kHz, in fewer instructions than PipeWire's converter in the stream.
  uint32_t rate = kMicrophoneFallbackRate;
  uint64_t generation = 0;     // the connection whose server holds the stream
  MicrophoneStreamPtr stream;  // null while no connection holds one
  // The running block, also for the next connection's stream; null while stopped.
  std::shared_ptr<const CaptureCallback> block;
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

// The PipeWire backend's state, shared with its captures as server_objects.h says; a graph
// observer of the registry mirror, to follow the captured clients' streams.
class Server final : public Core, private GraphObserver {
 public:
  // A capture's streams meet in its mix, one input each.
  static constexpr size_t kCaptureClientLimit = CycleMix::kMaxInputs;

  Server(PipeWireOptions options, LibpipewireLoad load)
      : Core("PipeWire"), options_(std::move(options)), load_(load) {}
  ~Server();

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

  // The recording of the default input, and its calls by its number.
  AudioExpected<backends::OpenedMicrophone> openMicrophone(const std::string& name,
                                                           std::function<void()> changed);
  AudioStatus startMicrophone(uint64_t id, CaptureCallback block);
  AudioStatus stopMicrophone(uint64_t id);
  std::optional<InputInfo> microphoneInput(uint64_t id);
  void closeMicrophone(uint64_t id);

 private:
  friend Core;
  // Loads libpipewire, starts the loop thread, the context and the watchdog once; false
  // when PipeWire cannot even do that.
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
  bool alive(const MicrophoneEntry& entry) const {
    return entry.stream != nullptr && current(entry.generation);
  }
  // A stream for the entry on the current connection; false when PipeWire refuses it.
  bool makeMicrophoneStream(MicrophoneEntry& entry);
  void rearmMicrophones(const LoopLock& lock);
  // A recording waits for a server to come back.
  bool microphoneWaiting() const;
  // Tells each recording's stream whether only inputs are linked into it.
  void checkMicrophoneLinks();
  void microphonesChanged();
  // An input linked into `node`; null when there is none.
  static const GraphNode* linkedInput(const Graph& graph, uint32_t node);
  // A stream for the entry; for a process capture, on one of its mix's free inputs.
  CaptureStreamPtr makeStream(CaptureEntry& entry);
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
  void linksChanged() override;
  void inputsChanged() override;
  void linkIntoCaptures(const GraphPort& port);

  static void onCoreDone(void* data, uint32_t id, int seq);
  static void onCoreError(void* data, uint32_t id, int seq, int res, const char* message);

  PipeWireOptions options_;
  LibpipewireLoad load_;
  std::once_flag started_;
  bool loopRunning_ = false;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;

  // Guarded by the loop's lock.
  AccessFacts::Connection lastConnection_ = AccessFacts::Connection::kNoServer;
  bool refused_ = false;  // the server turned the connection being made away
  uint64_t nextCapture_ = 1;
  std::map<uint64_t, CaptureEntry> captures_;
  uint64_t nextMicrophone_ = 1;
  std::map<uint64_t, MicrophoneEntry> microphones_;

  // Never held together with the loop's lock: the loop thread takes it to wake the watchdog.
  std::mutex watchMutex_;
  std::condition_variable_any watchWake_;
  bool watchNeeded_ = false;  // guarded by watchMutex_
  std::jthread watchdog_;
};

template <typename Predicate>
bool Server::waitUntil(const LoopLock& /*lock*/, Clock::duration timeout, Predicate done) {
  timespec deadline{};
  pw.thread_loop_get_time(loop_, &deadline,
                          std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
  while (!done()) {
    if (pw.thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) return done();
  }
  return true;
}

}  // namespace vaskerel::pipewire
