// The seam over PipeWire; pipewire_audio_hardware.h says how the threads work together.
#include "backends/pipewire/pipewire_audio_hardware.h"

#include <pipewire/pipewire.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <variant>

#include "pipeline/pcm.h"
#include "platform/own_process.h"
#include "backends/pipewire/pipewire_graph.h"
#include "backends/pipewire/pipewire_tap_stream.h"
#include "backends/pipewire/pipewire_values.h"
#include "messaging/log.h"
#include "platform/unicode.h"

namespace vaskerel {
namespace {

using Clock = std::chrono::steady_clock;
using pipewire::Graph;
using pipewire::GraphClient;
using pipewire::GraphNode;
using pipewire::GraphPort;
using pipewire::TapStream;

constexpr auto kRoundTripDeadline = std::chrono::seconds(2);
constexpr auto kReconnectInterval = std::chrono::seconds(1);
constexpr double kFallbackRate = 48000;
constexpr std::string_view kPlaybackClass = "Stream/Output/Audio";
constexpr std::string_view kCaptureClass = "Stream/Input/Audio";

// Holding one is the proof that the loop's lock is held.
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

// What a property holds, before it is written into the caller's buffer.
using PropertyValue = std::variant<uint32_t, double, AudioStreamBasicDescription,
                                   std::vector<AudioObjectID>, std::string>;

struct Tap {
  AudioObjectID id = 0;
  bool global = false;
  bool pending = true;  // being created: not listed yet
  std::string uid;
  std::string name;
  double rate = 0;
  // The tapped clients by serial (a global id is handed to the next client at once) and
  // their pids; a client leaves the set the moment it goes.
  std::set<uint64_t> clientSerials;
  std::set<int32_t> pids;
  uint64_t generation = 0;          // the connection whose server holds the stream
  pipewire::TapStreamPtr stream;    // null once that connection is gone
  AudioObjectID startedDevice = 0;  // the device whose IO procedure runs on the stream
};

struct Device {
  AudioObjectID id = 0;
  std::string uid;
  AudioObjectID tap = 0;
  double rate = 0;
  uint64_t generation = 0;
  // Shared with the tap's stream while it runs them, so that a block that did not return
  // in time outlives its destruction here.
  std::map<AudioDeviceIOProcID, std::shared_ptr<const AudioDeviceIOBlock>> procs;
  AudioDeviceIOProcID running = 0;
};

struct Connection {
  pw_core* core = nullptr;
  spa_hook coreListener{};
  std::unique_ptr<Graph> graph;
  uint64_t generation = 0;
  bool ready = false;  // the mirror is complete
  bool lost = false;   // the server went away; released by the next call or the watchdog
  std::set<int> pendingSyncs;
};

class PipeWireAudioHardware final : public AudioHardware, private pipewire::GraphObserver {
 public:
  explicit PipeWireAudioHardware(PipeWireOptions options) : options_(std::move(options)) {}
  ~PipeWireAudioHardware() override;
  PipeWireAudioHardware(const PipeWireAudioHardware&) = delete;
  PipeWireAudioHardware& operator=(const PipeWireAudioHardware&) = delete;

  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           uint32_t qualifierSize, const void* qualifier, uint32_t* ioDataSize,
                           void* data) override;
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               uint32_t qualifierSize, const void* qualifier,
                               uint32_t* outDataSize) override;
  OSStatus getPropertyString(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::string* out) override;
  OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTap) override;
  OSStatus createAggregateDevice(const AggregateDescription& description,
                                 AudioObjectID* outDevice) override;
  OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outID, AudioObjectID device,
                                   AudioDeviceIOBlock block) override;
  OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) override;
  OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) override;
  OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) override;
  OSStatus destroyAggregateDevice(AudioObjectID device) override;
  OSStatus destroyProcessTap(AudioObjectID tap) override;
  void setProcessNotice(std::function<void()> notice) override;

 private:
  // Starts the loop thread, the context and the watchdog once; false when PipeWire
  // cannot even do that.
  bool startLoop();
  // Runs `answer` with the loop's lock held once connected; 'stop' while no server answers.
  template <typename Answer>
  OSStatus whenConnected(Answer answer);
  // Runs `release` with the loop's lock held, connected or not: stops and destroys let go
  // of our side even when its server is gone.
  template <typename Release>
  OSStatus releasing(Release release);
  // The status for an object we do not know: `status` while connected, else 'stop'.
  OSStatus unknown(OSStatus status) const {
    return connected() ? status : kAudioHardwareNotRunningError;
  }
  // The status of a device call that did its part: 'stop' when the device's server is gone.
  OSStatus outcome(const Device& device, OSStatus status) const {
    return status == kAudioHardwareNoError && !current(device.generation)
               ? kAudioHardwareNotRunningError
               : status;
  }
  // Connects unless connected: 0, or 'stop' while no server answers.
  OSStatus connect(const LoopLock& lock);
  // Releases a lost connection; for stops and destroys, which never wait for a server.
  void releaseLostConnection(const LoopLock& lock);
  void dropConnection(const LoopLock& lock);
  bool roundTrip(const LoopLock& lock);
  template <typename Predicate>
  bool waitUntil(const LoopLock& lock, Clock::duration timeout, Predicate done);
  bool connected() const { return connection_ && connection_->ready && !connection_->lost; }
  bool current(uint64_t generation) const {
    return connected() && connection_->generation == generation;
  }
  bool tapAlive(const Tap& tap) const { return tap.stream && current(tap.generation); }
  void rearmGlobalTaps(const LoopLock& lock);
  void watch(std::stop_token stop);
  // Tells the watchdog to look at the connection now.
  void wakeWatchdog();
  AudioObjectID allocateId() { return nextObjectId_++; }

  OSStatus read(AudioObjectID object, uint32_t selector, uint32_t qualifierSize,
                const void* qualifier, PropertyValue& value);
  OSStatus readProperty(AudioObjectID object, uint32_t selector, uint32_t qualifierSize,
                        const void* qualifier, PropertyValue& value) const;
  OSStatus systemProperty(uint32_t selector, uint32_t qualifierSize, const void* qualifier,
                          PropertyValue& value) const;
  OSStatus processProperty(const GraphClient& client, uint32_t selector,
                           PropertyValue& value) const;
  bool clientRuns(const GraphClient& client, std::string_view mediaClass) const;
  AudioStreamBasicDescription formatOf(const Tap& tap) const;

  OSStatus makeTap(const LoopLock& lock, const TapDescription& description, AudioObjectID* outTap);
  // Stops the running IO procedure of a device, if any: 0, or 'what' when the block did
  // not return in time.
  OSStatus stopDevice(Device& device);
  Tap* findTap(AudioObjectID id);
  Device* findDevice(AudioObjectID id);
  std::shared_ptr<const AudioDeviceIOBlock> runningBlock(const Tap& tap);

  void nodeChanged(const GraphNode& node) override;
  void clientRemoved(const GraphClient& client) override;
  void portAdded(const GraphPort& port) override;
  void portRemoved(uint32_t portId) override;
  void processesChanged() override;
  void linkIntoTaps(const GraphNode& node, const GraphPort& port);

  static void onCoreDone(void* data, uint32_t id, int seq);
  static void onCoreError(void* data, uint32_t id, int seq, int res, const char* message);

  PipeWireOptions options_;
  std::once_flag started_;
  bool loopRunning_ = false;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;

  // Guarded by the loop's lock.
  std::unique_ptr<Connection> connection_;
  uint64_t generation_ = 0;
  std::optional<Clock::time_point> lastAttempt_;
  AudioObjectID nextObjectId_ = kAudioObjectSystemObject + 1;
  AudioDeviceIOProcID nextProcId_ = 1;
  std::map<AudioObjectID, Tap> taps_;
  std::map<AudioObjectID, Device> devices_;

  // Taken by the loop thread under the loop's lock; never the other way round.
  std::mutex noticeMutex_;
  std::function<void()> processNotice_;  // guarded by noticeMutex_

  // Never held together with the loop's lock: the loop thread takes it to wake the watchdog.
  std::mutex watchMutex_;
  std::condition_variable_any watchWake_;
  bool watchNeeded_ = false;  // guarded by watchMutex_
  std::jthread watchdog_;
};

PipeWireAudioHardware::~PipeWireAudioHardware() {
  if (watchdog_.joinable()) {
    watchdog_.request_stop();
    watchdog_.join();
  }
  if (loopRunning_) {
    LoopLock lock(loop_);
    taps_.clear();  // stops every block before the devices that own them go
    devices_.clear();
    dropConnection(lock);
  }
  if (loop_ != nullptr) pw_thread_loop_stop(loop_);
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
}

bool PipeWireAudioHardware::startLoop() {
  std::call_once(started_, [this] {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("vaskerel-pipewire", nullptr);
    if (loop_ == nullptr) return;
    // PipeWire's real-time client configuration, as its own recorder uses: the data loop
    // that runs the IO block gets a real-time priority where the system grants one, so
    // that other work on the machine does not delay or interrupt it.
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
bool PipeWireAudioHardware::waitUntil(const LoopLock& /*lock*/, Clock::duration timeout,
                                      Predicate done) {
  timespec deadline{};
  pw_thread_loop_get_time(loop_, &deadline,
                          std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
  while (!done()) {
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) return done();
  }
  return true;
}

template <typename Answer>
OSStatus PipeWireAudioHardware::whenConnected(Answer answer) {
  if (!startLoop()) return kAudioHardwareNotRunningError;
  LoopLock lock(loop_);
  if (const OSStatus status = connect(lock)) return status;
  return answer(lock);
}

template <typename Release>
OSStatus PipeWireAudioHardware::releasing(Release release) {
  if (!startLoop()) return kAudioHardwareNotRunningError;
  LoopLock lock(loop_);
  releaseLostConnection(lock);
  return release(lock);
}

bool PipeWireAudioHardware::roundTrip(const LoopLock& lock) {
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

OSStatus PipeWireAudioHardware::connect(const LoopLock& lock) {
  releaseLostConnection(lock);
  if (connection_) {
    if (connection_->ready) return kAudioHardwareNoError;
    // Another call is connecting: take its outcome.
    const uint64_t generation = connection_->generation;
    waitUntil(lock, 2 * kRoundTripDeadline, [&] {
      return !connection_ || connection_->generation != generation || connection_->ready ||
             connection_->lost;
    });
    return connected() ? kAudioHardwareNoError : kAudioHardwareNotRunningError;
  }
  const auto now = Clock::now();
  if (lastAttempt_ && now - *lastAttempt_ < kReconnectInterval) {
    return kAudioHardwareNotRunningError;
  }
  lastAttempt_ = now;

  static const pw_core_events events = {.version = PW_VERSION_CORE_EVENTS,
                                        .info = nullptr,
                                        .done = &PipeWireAudioHardware::onCoreDone,
                                        .ping = nullptr,
                                        .error = &PipeWireAudioHardware::onCoreError,
                                        .remove_id = nullptr,
                                        .bound_id = nullptr,
                                        .add_mem = nullptr,
                                        .remove_mem = nullptr};
  pw_properties* props = pw_properties_new(nullptr, nullptr);
  if (props != nullptr && !options_.remote.empty()) {
    pw_properties_set(props, PW_KEY_REMOTE_NAME, options_.remote.c_str());
  }
  pw_core* core = pw_context_connect(context_, props, 0);
  if (core == nullptr) return kAudioHardwareNotRunningError;
  auto connection = std::make_unique<Connection>();
  connection->core = core;
  connection->generation = ++generation_;
  pw_core_add_listener(core, &connection->coreListener, &events, this);
  auto* registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  if (registry == nullptr) {
    spa_hook_remove(&connection->coreListener);
    pw_core_disconnect(core);
    return kAudioHardwareNotRunningError;
  }
  connection->graph = std::make_unique<Graph>(
      registry, static_cast<pipewire::GraphObserver&>(*this), [this] { return allocateId(); },
      options_.processes != nullptr ? *options_.processes : platform::procTable());
  connection_ = std::move(connection);
  const uint64_t generation = generation_;
  // The first round trip brings every global, the second the info of those we bound.
  const bool complete = roundTrip(lock) && roundTrip(lock);
  if (!connection_ || connection_->generation != generation) return kAudioHardwareNotRunningError;
  if (!complete) {
    dropConnection(lock);
    return kAudioHardwareNotRunningError;
  }
  connection_->ready = true;
  pw_thread_loop_signal(loop_, false);
  rearmGlobalTaps(lock);
  return kAudioHardwareNoError;
}

void PipeWireAudioHardware::releaseLostConnection(const LoopLock& lock) {
  if (connection_ && connection_->lost) {
    logLine("PipeWire: the server went away");
    dropConnection(lock);
  }
}

void PipeWireAudioHardware::dropConnection(const LoopLock& /*lock*/) {
  if (!connection_) return;
  // Streams go before the core; a global tap keeps its ids and gets a new stream on the
  // next connection, a process tap stays dead until it is destroyed.
  for (auto& [id, tap] : taps_) {
    tap.stream.reset();
  }
  connection_->graph.reset();
  spa_hook_remove(&connection_->coreListener);
  pw_core_disconnect(connection_->core);
  connection_.reset();
  pw_thread_loop_signal(loop_, false);
}

void PipeWireAudioHardware::rearmGlobalTaps(const LoopLock& /*lock*/) {
  for (auto& [id, tap] : taps_) {
    if (!tap.global || tap.stream) continue;
    tap.stream = TapStream::create(connection_->core, loop_,
                                   {.nodeName = pipewire::kCaptureNodeName,
                                    .description = tap.name,
                                    .global = true,
                                    .rate = tap.rate});
    if (!tap.stream) {
      logLine("PipeWire: cannot re-arm global tap " + std::to_string(id));
      continue;
    }
    tap.generation = connection_->generation;
    for (auto& [deviceId, device] : devices_) {
      if (device.tap == id) device.generation = tap.generation;
    }
    if (auto block = runningBlock(tap)) tap.stream->start(std::move(block));
    logLine("PipeWire: global tap " + std::to_string(id) + " re-armed");
  }
}

void PipeWireAudioHardware::wakeWatchdog() {
  {
    std::lock_guard guard(watchMutex_);
    watchNeeded_ = true;
  }
  watchWake_.notify_one();
}

void PipeWireAudioHardware::watch(std::stop_token stop) {
  // Asleep until the server goes away; then once a second while a global tap waits for
  // it to come back. A periodic wake-up would cost CPU time for nothing.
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
    const auto globalTapWaiting = [this] {
      return std::any_of(taps_.begin(), taps_.end(), [](const auto& entry) {
        return entry.second.global && !entry.second.stream;
      });
    };
    if (!connection_ && globalTapWaiting()) (void)connect(lock);
    retrying = !connection_ && globalTapWaiting();
  }
}

void PipeWireAudioHardware::onCoreDone(void* data, uint32_t id, int seq) {
  auto* self = static_cast<PipeWireAudioHardware*>(data);
  if (id != PW_ID_CORE || !self->connection_) return;
  self->connection_->pendingSyncs.erase(seq);
  pw_thread_loop_signal(self->loop_, false);
}

void PipeWireAudioHardware::onCoreError(void* data, uint32_t id, int /*seq*/, int res,
                                        const char* message) {
  auto* self = static_cast<PipeWireAudioHardware*>(data);
  if (id != PW_ID_CORE || !self->connection_) return;
  if (res == -EPIPE) {
    self->connection_->lost = true;
    self->wakeWatchdog();
  } else {
    logLine(std::string("PipeWire: ") + (message ? message : errnoText(-res)));
  }
  pw_thread_loop_signal(self->loop_, false);
}

// Registry events: follow the tapped applications' playback streams.

void PipeWireAudioHardware::nodeChanged(const GraphNode& node) {
  if (node.mediaClass == kPlaybackClass) {
    for (const auto& [id, port] : connection_->graph->ports()) {
      if (port.nodeId == node.id) linkIntoTaps(node, port);
    }
  }
  pw_thread_loop_signal(loop_, false);
}

void PipeWireAudioHardware::portAdded(const GraphPort& port) {
  if (const GraphNode* node = connection_->graph->node(port.nodeId)) linkIntoTaps(*node, port);
  pw_thread_loop_signal(loop_, false);
}

void PipeWireAudioHardware::clientRemoved(const GraphClient& client) {
  for (auto& [id, tap] : taps_) {
    tap.clientSerials.erase(client.serial);
  }
}

void PipeWireAudioHardware::portRemoved(uint32_t portId) {
  for (auto& [id, tap] : taps_) {
    if (tap.stream) tap.stream->forgetPort(portId);
  }
}

void PipeWireAudioHardware::processesChanged() {
  std::lock_guard guard(noticeMutex_);
  if (processNotice_) processNotice_();
}

void PipeWireAudioHardware::setProcessNotice(std::function<void()> notice) {
  std::lock_guard guard(noticeMutex_);
  processNotice_ = std::move(notice);
}

void PipeWireAudioHardware::linkIntoTaps(const GraphNode& node, const GraphPort& port) {
  if (!port.output || port.monitor || node.mediaClass != kPlaybackClass) return;
  const Graph& graph = *connection_->graph;
  // The client that owns the node now, whatever held its id before.
  const auto owner = graph.clients().find(node.clientId);
  if (owner == graph.clients().end()) return;
  const GraphClient& client = *owner->second;
  if (client.serial == 0 || client.pid == 0) return;
  for (auto& [id, tap] : taps_) {
    if (tap.global || !tap.stream || tap.generation != connection_->generation ||
        !tap.clientSerials.contains(client.serial) || !tap.pids.contains(client.pid) ||
        !tap.stream->ready(graph)) {
      continue;
    }
    tap.stream->linkFrom(connection_->core, graph, port);
  }
}

// Properties.

OSStatus PipeWireAudioHardware::getPropertyData(AudioObjectID object,
                                                const AudioObjectPropertyAddress& address,
                                                uint32_t qualifierSize, const void* qualifier,
                                                uint32_t* ioDataSize, void* data) {
  if (ioDataSize == nullptr || (data == nullptr && *ioDataSize > 0)) {
    return kAudioHardwareIllegalOperationError;
  }
  PropertyValue value;
  if (const OSStatus status = read(object, address.mSelector, qualifierSize, qualifier, value)) {
    return status;
  }
  if (const auto* list = std::get_if<std::vector<AudioObjectID>>(&value)) {
    pipewire::writeObjectList(*list, ioDataSize, data);
    return kAudioHardwareNoError;
  }
  return std::visit(
      [&](const auto& scalar) -> OSStatus {
        if constexpr (std::is_trivially_copyable_v<std::decay_t<decltype(scalar)>>) {
          if (*ioDataSize < sizeof(scalar)) return kAudioHardwareBadPropertySizeError;
          std::memcpy(data, &scalar, sizeof(scalar));
          *ioDataSize = sizeof(scalar);
          return kAudioHardwareNoError;
        } else {
          return kAudioHardwareUnsupportedOperationError;  // strings: getPropertyString
        }
      },
      value);
}

OSStatus PipeWireAudioHardware::getPropertyDataSize(AudioObjectID object,
                                                    const AudioObjectPropertyAddress& address,
                                                    uint32_t qualifierSize, const void* qualifier,
                                                    uint32_t* outDataSize) {
  if (outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
  PropertyValue value;
  if (const OSStatus status = read(object, address.mSelector, qualifierSize, qualifier, value)) {
    return status;
  }
  *outDataSize = std::visit(
      [](const auto& v) -> uint32_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::vector<AudioObjectID>>) {
          return static_cast<uint32_t>(v.size() * sizeof(AudioObjectID));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sizeof(void*);  // a string travels as a reference
        } else {
          return sizeof(T);
        }
      },
      value);
  return kAudioHardwareNoError;
}

OSStatus PipeWireAudioHardware::getPropertyString(AudioObjectID object,
                                                  const AudioObjectPropertyAddress& address,
                                                  std::string* out) {
  if (out == nullptr) return kAudioHardwareIllegalOperationError;
  PropertyValue value;
  if (const OSStatus status = read(object, address.mSelector, 0, nullptr, value)) return status;
  auto* text = std::get_if<std::string>(&value);
  if (text == nullptr) return kAudioHardwareUnsupportedOperationError;
  *out = std::move(*text);
  return kAudioHardwareNoError;
}

OSStatus PipeWireAudioHardware::read(AudioObjectID object, uint32_t selector,
                                     uint32_t qualifierSize, const void* qualifier,
                                     PropertyValue& value) {
  return whenConnected([&](const LoopLock& /*lock*/) {
    return readProperty(object, selector, qualifierSize, qualifier, value);
  });
}

OSStatus PipeWireAudioHardware::readProperty(AudioObjectID object, uint32_t selector,
                                             uint32_t qualifierSize, const void* qualifier,
                                             PropertyValue& value) const {
  const Graph& graph = *connection_->graph;
  if (object == kAudioObjectSystemObject) {
    return systemProperty(selector, qualifierSize, qualifier, value);
  }
  if (const GraphClient* client = graph.clientBySeamId(object)) {
    return processProperty(*client, selector, value);
  }
  if (const GraphNode* sink = graph.sinkBySeamId(object)) {
    if (selector != kAudioDevicePropertyDeviceUID) return kAudioHardwareUnknownPropertyError;
    value = platform::validUTF8(sink->name);
    return kAudioHardwareNoError;
  }
  if (const auto tap = taps_.find(object); tap != taps_.end() && !tap->second.pending) {
    switch (selector) {
      case kAudioTapPropertyUID:
        value = tap->second.uid;
        return kAudioHardwareNoError;
      case kAudioTapPropertyFormat:
        value = formatOf(tap->second);
        return kAudioHardwareNoError;
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }
  if (const auto device = devices_.find(object); device != devices_.end()) {
    switch (selector) {
      case kAudioDevicePropertyNominalSampleRate:
        value = device->second.rate;
        return kAudioHardwareNoError;
      case kAudioDevicePropertyDeviceUID:
        value = device->second.uid;
        return kAudioHardwareNoError;
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }
  return kAudioHardwareBadObjectError;
}

OSStatus PipeWireAudioHardware::systemProperty(uint32_t selector, uint32_t qualifierSize,
                                               const void* qualifier, PropertyValue& value) const {
  const Graph& graph = *connection_->graph;
  std::vector<AudioObjectID> ids;
  switch (selector) {
    case kAudioHardwarePropertyProcessObjectList:
      for (const auto& [id, client] : graph.clients()) {
        if (client->seamId != 0) ids.push_back(client->seamId);
      }
      break;
    case kAudioHardwarePropertyTranslatePIDToProcessObject: {
      if (qualifier == nullptr || qualifierSize < sizeof(int32_t)) {
        return kAudioHardwareBadPropertySizeError;
      }
      int32_t pid = 0;
      std::memcpy(&pid, qualifier, sizeof(pid));
      AudioObjectID found = kAudioObjectUnknown;
      for (const auto& [id, client] : graph.clients()) {
        if (client->seamId != 0 && client->pid == pid &&
            (found == kAudioObjectUnknown || client->seamId < found)) {
          found = client->seamId;
        }
      }
      value = found;
      return kAudioHardwareNoError;
    }
    case kAudioHardwarePropertyDefaultSystemOutputDevice: {
      const GraphNode* sink = graph.defaultSink();
      value = sink == nullptr ? kAudioObjectUnknown : sink->seamId;
      return kAudioHardwareNoError;
    }
    case kAudioHardwarePropertyDevices:
      for (const auto& [id, node] : graph.nodes()) {
        if (node->seamId != 0) ids.push_back(node->seamId);
      }
      for (const auto& [id, device] : devices_) {
        ids.push_back(id);
      }
      break;
    case kAudioHardwarePropertyTapList:
      for (const auto& [id, tap] : taps_) {
        if (!tap.pending) ids.push_back(id);
      }
      break;
    default:
      return kAudioHardwareUnknownPropertyError;
  }
  std::sort(ids.begin(), ids.end());
  value = std::move(ids);
  return kAudioHardwareNoError;
}

OSStatus PipeWireAudioHardware::processProperty(const GraphClient& client, uint32_t selector,
                                                PropertyValue& value) const {
  switch (selector) {
    case kAudioProcessPropertyPID:
      value = static_cast<uint32_t>(client.pid);
      return kAudioHardwareNoError;
    case kAudioProcessPropertyBundleID:
      value = client.appId;
      return kAudioHardwareNoError;
    case kAudioProcessPropertyIsRunningInput:
      // Our own capture streams are not the application capturing.
      value = static_cast<uint32_t>(client.pid != ::getpid() && clientRuns(client, kCaptureClass));
      return kAudioHardwareNoError;
    case kAudioProcessPropertyIsRunningOutput:
      value = static_cast<uint32_t>(clientRuns(client, kPlaybackClass));
      return kAudioHardwareNoError;
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

bool PipeWireAudioHardware::clientRuns(const GraphClient& client,
                                       std::string_view mediaClass) const {
  const auto& nodes = connection_->graph->nodes();
  return std::any_of(nodes.begin(), nodes.end(), [&](const auto& entry) {
    const GraphNode& node = *entry.second;
    return node.clientId == client.id && node.mediaClass == mediaClass &&
           node.state == PW_NODE_STATE_RUNNING;
  });
}

AudioStreamBasicDescription PipeWireAudioHardware::formatOf(const Tap& tap) const {
  const auto* format = tap.stream ? &tap.stream->format() : nullptr;
  if (format == nullptr || !*format) {
    return pipewire::tapFormat(tap.rate, pipewire::kTapChannels, true, 32);
  }
  // What the stream really got, so that a format we cannot use is seen and refused.
  const auto& got = **format;
  const double rate = got.rate;
  switch (got.spaFormat) {
    case SPA_AUDIO_FORMAT_F32:
      return pipewire::tapFormat(rate, got.channels, true, 32);
    case SPA_AUDIO_FORMAT_F64:
      return pipewire::tapFormat(rate, got.channels, true, 64);
    case SPA_AUDIO_FORMAT_S16:
      return pipewire::tapFormat(rate, got.channels, false, 16);
    case SPA_AUDIO_FORMAT_S32:
      return pipewire::tapFormat(rate, got.channels, false, 32);
    case SPA_AUDIO_FORMAT_F32P: {
      auto planar = pipewire::tapFormat(rate, got.channels, true, 32);
      planar.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
      return planar;
    }
    default:
      return pipewire::tapFormat(rate, got.channels, false, 0);
  }
}

// Taps, devices and IO procedures.

Tap* PipeWireAudioHardware::findTap(AudioObjectID id) {
  const auto it = taps_.find(id);
  return it == taps_.end() || it->second.pending ? nullptr : &it->second;
}

Device* PipeWireAudioHardware::findDevice(AudioObjectID id) {
  const auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : &it->second;
}

std::shared_ptr<const AudioDeviceIOBlock> PipeWireAudioHardware::runningBlock(const Tap& tap) {
  Device* device = findDevice(tap.startedDevice);
  if (device == nullptr || device->running == 0) return nullptr;
  return device->procs.at(device->running);
}

OSStatus PipeWireAudioHardware::createProcessTap(const TapDescription& description,
                                                 AudioObjectID* outTap) {
  if (outTap == nullptr) return kAudioHardwareIllegalOperationError;
  return whenConnected([&](const LoopLock& lock) { return makeTap(lock, description, outTap); });
}

OSStatus PipeWireAudioHardware::makeTap(const LoopLock& lock, const TapDescription& description,
                                        AudioObjectID* outTap) {
  const bool global = description.kind == TapDescription::Kind::kGlobalExcludingProcesses;
  std::set<uint64_t> serials;
  std::set<int32_t> pids;
  for (const AudioObjectID process : description.processes) {
    const GraphClient* client = connection_->graph->clientBySeamId(process);
    if (client == nullptr) return kAudioHardwareBadObjectError;
    // The default sink's monitor carries no capture stream of ours, so only our own
    // process can be left out of a global tap.
    if (global && client->pid != ::getpid()) return kAudioHardwareUnsupportedOperationError;
    // Without a serial a client could not be told from the next one to get its id.
    if (!global && client->serial == 0) return kAudioHardwareBadObjectError;
    serials.insert(client->serial);
    pids.insert(client->pid);
  }

  const AudioObjectID id = allocateId();
  const std::string uid =
      std::string(kHelperIdentifier) + ".tap." +
      (description.uuid.empty() ? std::to_string(id) : platform::validUTF8(description.uuid));
  // The UID names the tap to aggregate devices, so it must name one tap only.
  if (std::any_of(taps_.begin(), taps_.end(),
                  [&](const auto& entry) { return entry.second.uid == uid; })) {
    return kAudioHardwareIllegalOperationError;
  }
  Tap& tap = taps_[id];
  tap.id = id;
  tap.global = global;
  tap.uid = uid;
  tap.name = platform::validUTF8(description.name.empty() ? tap.uid : description.name);
  tap.rate = connection_->graph->clockRate() > 0 ? connection_->graph->clockRate() : kFallbackRate;
  if (!global) {
    tap.clientSerials = std::move(serials);
    tap.pids = std::move(pids);
  }
  tap.generation = connection_->generation;
  tap.stream = TapStream::create(connection_->core, loop_,
                                 {.nodeName = pipewire::kCaptureNodeName,
                                  .description = tap.name,
                                  .global = global,
                                  .rate = tap.rate});
  if (!tap.stream) {
    taps_.erase(id);
    return kAudioHardwareUnspecifiedError;
  }
  // Wait until the node and its ports are in the graph, so that links can be made and
  // the caller finds the tap complete. The entry may only be looked up again afterwards.
  const uint64_t generation = tap.generation;
  const auto settled = [&] {
    const Tap* waiting = current(generation) ? &taps_.at(id) : nullptr;
    return waiting == nullptr || !waiting->stream || waiting->stream->failed() ||
           waiting->stream->ready(*connection_->graph);
  };
  const bool inTime = waitUntil(lock, kRoundTripDeadline, settled);
  if (!current(generation)) {
    taps_.erase(id);
    return kAudioHardwareNotRunningError;
  }
  Tap& made = taps_.at(id);
  if (!inTime || !made.stream || made.stream->failed()) {
    const OSStatus status = inTime ? kAudioHardwareUnspecifiedError : kAudioHardwareNotReadyError;
    taps_.erase(id);
    return status;
  }
  made.pending = false;
  if (!global) {
    const Graph& graph = *connection_->graph;
    for (const auto& [portId, port] : graph.ports()) {
      if (const GraphNode* node = graph.node(port.nodeId)) linkIntoTaps(*node, port);
    }
    // The links exist once the server has answered.
    roundTrip(lock);
  }
  *outTap = id;
  return kAudioHardwareNoError;
}

OSStatus PipeWireAudioHardware::createAggregateDevice(const AggregateDescription& description,
                                                      AudioObjectID* outDevice) {
  if (outDevice == nullptr) return kAudioHardwareIllegalOperationError;
  return whenConnected([&](const LoopLock& /*lock*/) {
    const Tap* over = nullptr;
    for (const AggregateSubTap& sub : description.taps) {
      for (const auto& [id, tap] : taps_) {
        if (tap.pending || tap.uid != sub.uid) continue;
        // One IO procedure presents one stream: a device over two taps has no meaning here.
        if (over != nullptr && over != &tap) return kAudioHardwareUnsupportedOperationError;
        over = &tap;
      }
    }
    if (over == nullptr) return kAudioHardwareBadObjectError;
    if (!tapAlive(*over)) return kAudioHardwareNotRunningError;
    const AudioObjectID id = allocateId();
    Device& device = devices_[id];
    device.id = id;
    device.uid = description.uid;
    device.tap = over->id;
    device.rate = over->rate;
    device.generation = over->generation;
    *outDevice = id;
    return kAudioHardwareNoError;
  });
}

OSStatus PipeWireAudioHardware::createIOProcIDWithBlock(AudioDeviceIOProcID* outID,
                                                        AudioObjectID deviceId,
                                                        AudioDeviceIOBlock block) {
  if (outID == nullptr || !block) return kAudioHardwareIllegalOperationError;
  return whenConnected([&](const LoopLock& /*lock*/) {
    Device* device = findDevice(deviceId);
    if (device == nullptr) return kAudioHardwareBadDeviceError;
    const AudioDeviceIOProcID id = nextProcId_++;
    device->procs[id] = std::make_shared<const AudioDeviceIOBlock>(std::move(block));
    *outID = id;
    return kAudioHardwareNoError;
  });
}

OSStatus PipeWireAudioHardware::deviceStart(AudioObjectID deviceId, AudioDeviceIOProcID proc) {
  return whenConnected([&](const LoopLock& /*lock*/) {
    Device* device = findDevice(deviceId);
    if (device == nullptr) return kAudioHardwareBadDeviceError;
    const auto block = device->procs.find(proc);
    if (block == device->procs.end()) return kAudioHardwareIllegalOperationError;
    Tap* tap = findTap(device->tap);
    if (tap == nullptr) return kAudioHardwareBadDeviceError;
    if (!tapAlive(*tap)) return kAudioHardwareNotRunningError;
    if (device->running == proc) return kAudioHardwareNoError;
    // The stream presents its buffers to one block at a time.
    if (device->running != 0 || (tap->startedDevice != 0 && tap->startedDevice != deviceId)) {
      return kAudioHardwareIllegalOperationError;
    }
    tap->stream->start(block->second);
    tap->startedDevice = deviceId;
    device->running = proc;
    return kAudioHardwareNoError;
  });
}

OSStatus PipeWireAudioHardware::stopDevice(Device& device) {
  if (device.running == 0) return kAudioHardwareNoError;
  device.running = 0;
  const auto tap = taps_.find(device.tap);
  if (tap == taps_.end() || tap->second.startedDevice != device.id) return kAudioHardwareNoError;
  tap->second.startedDevice = 0;
  if (tap->second.stream && !tap->second.stream->stop()) {
    logLine("PipeWire: the IO block of device " + std::to_string(device.id) +
            " did not return within the deadline");
    return kAudioHardwareUnspecifiedError;
  }
  return kAudioHardwareNoError;
}

OSStatus PipeWireAudioHardware::deviceStop(AudioObjectID deviceId, AudioDeviceIOProcID proc) {
  return releasing([&](const LoopLock& /*lock*/) {
    Device* device = findDevice(deviceId);
    if (device == nullptr) return unknown(kAudioHardwareBadDeviceError);
    if (!device->procs.contains(proc)) return kAudioHardwareIllegalOperationError;
    return outcome(*device, device->running == proc ? stopDevice(*device) : kAudioHardwareNoError);
  });
}

OSStatus PipeWireAudioHardware::destroyIOProcID(AudioObjectID deviceId, AudioDeviceIOProcID proc) {
  return releasing([&](const LoopLock& /*lock*/) {
    Device* device = findDevice(deviceId);
    if (device == nullptr) return unknown(kAudioHardwareBadDeviceError);
    const auto block = device->procs.find(proc);
    if (block == device->procs.end()) return kAudioHardwareIllegalOperationError;
    const OSStatus status = device->running == proc ? stopDevice(*device) : kAudioHardwareNoError;
    // The block, and what it captured, is released here on the caller's thread, unless
    // the stream still holds it because it did not return in time.
    device->procs.erase(block);
    return outcome(*device, status);
  });
}

OSStatus PipeWireAudioHardware::destroyAggregateDevice(AudioObjectID deviceId) {
  return releasing([&](const LoopLock& /*lock*/) {
    Device* device = findDevice(deviceId);
    if (device == nullptr) return unknown(kAudioHardwareBadObjectError);
    const OSStatus status = outcome(*device, stopDevice(*device));
    devices_.erase(deviceId);
    return status;
  });
}

OSStatus PipeWireAudioHardware::destroyProcessTap(AudioObjectID tapId) {
  return releasing([&](const LoopLock& lock) {
    Tap* tap = findTap(tapId);
    if (tap == nullptr) return unknown(kAudioHardwareBadObjectError);
    const bool alive = tapAlive(*tap);
    if (Device* device = findDevice(tap->startedDevice)) device->running = 0;
    taps_.erase(tapId);  // stops the block, then removes our links and the stream
    if (!alive) return kAudioHardwareNotRunningError;
    // Answer once the server has removed them.
    roundTrip(lock);
    return kAudioHardwareNoError;
  });
}

}  // namespace

std::unique_ptr<AudioHardware> makePipeWireAudioHardware(PipeWireOptions options) {
  return std::make_unique<PipeWireAudioHardware>(std::move(options));
}

}  // namespace vaskerel
