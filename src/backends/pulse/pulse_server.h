// The PulseAudio backend's shared state, its `Server`, and the records of its captures;
// pulse_audio_system.h says how the threads work together. Its members are defined in
// pulse_connection.cpp (the loop, the connection, the subscription, access),
// pulse_listing.cpp (what the server lists: clients, sink inputs, the default sink),
// pulse_capture.cpp (the record streams and the capture calls), pulse_follow.cpp
// (attaching streams to sink inputs that appear or move, and confirming whose they are),
// pulse_sink_latency.cpp (the streams that hold the sinks' latency low) and
// pulse_microphone.cpp (the recordings of the default source).
#pragma once

#include <pulse/pulseaudio.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backends/common/connection_core.h"
#include "backends/common/server_objects.h"
#include "backends/pulse/pulse_audio_system.h"
#include "backends/pulse/stream_mix.h"

namespace vaskerel::pulse {

using backends::Clock;
using backends::kRoundTripDeadline;

inline constexpr const char* kClientName = "vaskerel-audio";
inline constexpr const char* kCaptureDescription = "Audio capture";
inline constexpr uint32_t kCaptureChannels = 2;
// About 10 ms per read at 48 kHz, stereo float.
inline constexpr uint32_t kFragmentBytes = 480 * kCaptureChannels * sizeof(float);
// The most that the server and libpulse hold for one stream, about a second at 48 kHz:
// a server that stalled renders what it missed at once when it runs again, and beyond
// this it drops that backlog itself instead of filling both sides' buffers with it (the
// capture's pacer drops what still comes faster than real time).
inline constexpr uint32_t kMaxQueuedBytes = 100 * kFragmentBytes;
// The mix holds this many frames that not every input has reached yet...
inline constexpr size_t kMixFrames = 8192;
// ...and waits for an input that lags (one that does not play) at most this long.
inline constexpr uint32_t kMaxSkewDivisor = 20;  // a twentieth of a second
// A sink input whose stream fails this often before it ran is left alone.
inline constexpr int kMaxRefusals = 2;
// A sink input's stream holds at most a tenth of a second of audio until the server has
// shown, after the stream was attached, that the sink input is still the captured client's.
inline constexpr uint32_t kHoldDivisor = 10;
// While processes are captured, every sink keeps a latency this low (5 ms): a sink input
// that moves to another sink kills the streams attached to it, and what the new sink
// renders before our stream is attached again never reaches us.
inline constexpr pa_usec_t kHeldSinkLatency = 5000;
// A sink that renders ahead no further than this runs at the held latency...
inline constexpr pa_usec_t kShortSinkLatency = 4 * kHeldSinkLatency;
// ...which one that rendered a long block before the hold reaches once the block ends.
inline constexpr auto kShortSinkDeadline = std::chrono::milliseconds(2500);
inline constexpr auto kShortSinkPoll = std::chrono::milliseconds(20);

using LoopLock = backends::LoopLock<pa_threaded_mainloop, pa_threaded_mainloop_lock,
                                    pa_threaded_mainloop_unlock>;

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
  std::map<uint32_t, int> refusals;              // sink inputs whose streams failed before they ran
  std::shared_ptr<const CaptureCallback> block;  // null while stopped
  Server* server = nullptr;
  pa_threaded_mainloop* loop = nullptr;

  std::unique_ptr<StreamMix> mix;  // of the inputs, by sink input
};

// The default source as a recording sees it: an input, or none (also while the default
// source is the default sink's monitor, which carries what the applications play).
struct DefaultInput {
  uint32_t index = PA_INVALID_INDEX;  // of the source; a source plugged in again gets a new one
  std::string source;
  InputInfo info;
};

// A recording of the default source: one record stream on it while it is an input. Everything
// in it is touched under the loop's lock only; the stream's callbacks point at it.
struct MicrophoneEntry {
  uint64_t id = 0;
  uint64_t generation = 0;  // the connection it records on
  std::string name;
  std::function<void()> changed;  // empty while it is being opened
  Server* server = nullptr;
  pa_stream* stream = nullptr;         // null while there is no input or the stream ended
  uint32_t source = PA_INVALID_INDEX;  // what the stream records
  bool wasReady = false;
  uint32_t refused = PA_INVALID_INDEX;           // a source whose stream failed before it ran
  std::optional<InputInfo> input;                // what input() reports
  std::shared_ptr<const CaptureCallback> block;  // null while stopped
};

// Ready once connected and subscribed; lost once it failed or the server went away.
struct Connection : backends::ConnectionState {
  pa_context* context = nullptr;
  // pipewire-pulse, whose streams stay attached to a sink input that moves.
  bool onPipeWire = false;
};

class Server;
using Core = backends::ConnectionCore<Server, Connection, LoopLock>;

// The PulseAudio backend's state, shared with its captures as server_objects.h says.
class Server final : public Core {
 public:
  explicit Server(PulseOptions options);
  ~Server();

  AudioExpected<std::vector<ServerProcess>> processes();
  AudioExpected<backends::OpenedCapture> openCapture(const CaptureTarget& target);
  AudioSystem::Access access();

  // Every stream delivers what the capture asked for, or it is dropped (onInputState).
  CaptureFormat captureFormat(uint64_t /*id*/, const CaptureFormat& requested) { return requested; }
  AudioStatus startCapture(uint64_t id, CaptureCallback block);
  AudioStatus stopCapture(uint64_t id);
  AudioStatus retargetCapture(uint64_t id, const std::vector<uint64_t>& processes);
  AudioCapture::Closed closeCapture(uint64_t id);

  // The recordings of the default source (pulse_microphone.cpp).
  AudioExpected<backends::OpenedMicrophone> openMicrophone(const std::string& name,
                                                           std::function<void()> changed);
  AudioStatus startMicrophone(uint64_t id, CaptureCallback block);
  AudioStatus stopMicrophone(uint64_t id);
  std::optional<InputInfo> microphoneInput(uint64_t id);
  void closeMicrophone(uint64_t id);

  // The sink inputs of a set of clients, with their clients.
  struct OwnedSinkInput {
    uint32_t sinkInput;
    uint32_t client;
  };
  // The default sink's monitor and the sink's rate; empty names when there is none.
  struct DefaultSink {
    std::string name;
    std::string monitor;
    uint32_t rate = 0;
    bool onPipeWire = false;  // the server is pipewire-pulse
  };

 private:
  friend Core;
  // The C callbacks of libpulse, in the files that use them.
  friend struct ContextCallbacks;
  friend struct ListingCallbacks;
  friend struct FollowCallbacks;
  friend struct InputCallbacks;
  friend struct HolderCallbacks;
  friend struct MicrophoneCallbacks;

  // The connection (pulse_connection.cpp).
  bool startLoop();
  LoopLock lockLoop() { return LoopLock(loop_); }
  AudioError openConnection(const LoopLock& lock);
  // Waits for the context to leave the connecting states and subscribes.
  AudioError awaitReady(const LoopLock& lock, const std::string& address);
  void dropConnection(const LoopLock& lock);
  bool alive(const CaptureEntry& entry) const { return current(entry.generation); }
  bool alive(const MicrophoneEntry& entry) const { return current(entry.generation); }
  // Waits, releasing the lock, until `done` holds or the timeout passes; true when it held.
  template <typename Predicate>
  bool waitUntil(const LoopLock& lock, Clock::duration timeout, Predicate done);
  // Takes the block of entry `id` of `entries` (captures or recordings) away.
  template <typename Entries>
  AudioStatus stopAndRelease(Entries& entries, uint64_t id);
  // Waits for `operation` (unreferenced here) while the connection lasts; true once done.
  bool finish(const LoopLock& lock, pa_operation* operation);
  // Whether `context` is the one of the current connection.
  bool owns(const pa_context* context) const {
    return connection_ && connection_->context == context;
  }
  void subscribed(pa_subscription_event_type_t type, uint32_t index);

  // What the server lists (pulse_listing.cpp).
  // Reads who `client` is now: its pid in our namespace, or absent.
  std::optional<int32_t> clientPid(const pa_client_info& client);
  // Who the process ids are now: client index -> pid.
  AudioStatus resolveClients(const LoopLock& lock, const std::vector<uint64_t>& processes,
                             std::map<uint32_t, int32_t>& clients);
  // The sink inputs of `clients` now; false when the server did not reply.
  bool listSinkInputs(const LoopLock& lock, const std::map<uint32_t, int32_t>& clients,
                      std::vector<OwnedSinkInput>& sinkInputs);
  AudioStatus readDefaultSink(const LoopLock& lock, DefaultSink& sink, std::string& detail);

  // The record streams and the captures (pulse_capture.cpp).
  AudioStatus makeCapture(const LoopLock& lock, const CaptureTarget& target, uint64_t& id,
                          uint32_t& rate, std::string& detail);
  // Streams for the sink inputs that `clients` play on now.
  AudioStatus addPlaying(const LoopLock& lock, uint64_t id,
                         const std::map<uint32_t, int32_t>& clients);
  // Waits until the capture's streams have left the creating state.
  void settleInputs(const LoopLock& lock, uint64_t id);
  // Disconnects every stream of a capture and waits until the server removed them.
  bool removeInputs(const LoopLock& lock, CaptureEntry& entry);
  // On the loop thread, never waiting.
  // A new record stream for the capture: on `device`, or on the sink input alone.
  bool addInput(CaptureEntry& entry, uint32_t sinkInput, const char* device,
                uint32_t client = PA_INVALID_INDEX);
  void dropInput(CaptureEntry& entry, uint32_t sinkInput);
  void dropInputs(CaptureEntry& entry);
  // A stream that failed or ended: attached again, or left alone.
  void inputEnded(Input& input);

  // Following the server (pulse_follow.cpp), on the loop thread, never waiting.
  // Attaches the process captures to the sink input if its client is theirs.
  void followSinkInput(uint32_t sinkInput);
  void sinkInputToFollow(const pa_sink_input_info& info);
  // Attaches what waited for `client` once it is known who the client is now.
  void attachWaiting(const pa_client_info& client);
  // Asks the server whose the sink input of a stream that has just been attached is; its
  // audio passes once the replies show the captured client (confirmSinkInput, confirmClient).
  void requestConfirmation(const Input& input);
  void confirmSinkInput(const pa_sink_input_info& info);
  void confirmClient(const pa_client_info& client);
  // Global captures record the monitor of the default sink, whichever sink that is now.
  void followDefaultSink();
  void armGlobalCaptures(const char* monitor);

  // Sinks keep a low latency while a capture of processes runs, through a corked record
  // stream on each monitor that never hears anything (pulse_sink_latency.cpp).
  bool capturesProcesses() const;
  void holdSinkLatencies();
  // Waits until every sink keeps the held latency (or the deadline passes).
  void awaitShortSinks(const LoopLock& lock);
  void addHolder(const pa_sink_info& sink);
  void dropHolder(uint32_t sink);
  void dropHolders();

  // The recordings of the default source (pulse_microphone.cpp), on the loop thread.
  // Asks the server which source is the default; decideInput() takes the replies.
  void followDefaultSource();
  void decideInput(std::optional<DefaultInput> input);
  // Puts the recording's stream on the default input, or removes it, and reports the change.
  void syncMicrophone(MicrophoneEntry& entry);
  bool addMicrophoneStream(MicrophoneEntry& entry, const DefaultInput& input);
  void dropMicrophoneStream(MicrophoneEntry& entry);
  void microphoneEnded(MicrophoneEntry& entry);
  // What the recording reports now; `changed` is called when that differs from before.
  void reportInput(MicrophoneEntry& entry);
  // A new connection: the recordings follow the default source on it.
  void rearmMicrophones(uint64_t generation);
  // The connection goes: the streams of the recordings with it.
  void dropMicrophoneStreams();

  PulseOptions options_;
  platform::ProcessTable& processTable_;
  std::once_flag started_;
  bool loopRunning_ = false;
  pa_threaded_mainloop* loop_ = nullptr;

  // Guarded by the loop's lock.
  // kFull: a server that has as many clients as it takes closes the connection at once.
  enum class Outcome { kNoServer, kRefused, kFull, kConnected };
  Outcome lastOutcome_ = Outcome::kNoServer;
  uint64_t nextCapture_ = 1;
  std::map<uint64_t, CaptureEntry> captures_;
  // Sink inputs to attach once their client's pid is checked, by client.
  std::map<uint32_t, std::set<uint32_t>> pendingAttach_;
  // The corked streams that keep each sink's latency low, by sink, on this connection.
  std::map<uint32_t, pa_stream*> holders_;
  uint64_t nextMicrophone_ = 1;
  std::map<uint64_t, MicrophoneEntry> microphones_;
  // The default source on this connection, as the last replies showed it.
  std::optional<DefaultInput> defaultInput_;
  uint64_t inputDecisions_ = 0;  // how many replies decided it so far
  // What the latest server info named; source lookups still pending and what they found.
  std::string defaultSourceName_;
  std::string defaultSinkName_;
  int pendingSourceLookups_ = 0;
  std::optional<DefaultInput> lookedUp_;
};

// Lets go of a stream of ours: no more callbacks, disconnected if it still is connected.
inline void releaseStream(pa_stream* stream) {
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

// The loop has no timed wait: a timer event on it wakes a waiter at the deadline.
struct Alarm {
  pa_threaded_mainloop* loop;
  bool rang = false;
  static void ring(pa_mainloop_api* api, pa_time_event* event, const timeval* when, void* data);
};

template <typename Entries>
AudioStatus Server::stopAndRelease(Entries& entries, uint64_t id) {
  std::shared_ptr<const CaptureCallback> released;
  const AudioStatus status = stopBlock(entries, id, [&](auto& entry) {
    // The read callbacks run under this lock, so none is running now and none will see
    // the block again.
    released = std::move(entry.block);
    return kAudioOK;
  });
  // The block, and what it holds, is released on the caller's thread, outside the loop's lock.
  released.reset();
  return status;
}

template <typename Predicate>
bool Server::waitUntil(const LoopLock& /*lock*/, Clock::duration timeout, Predicate done) {
  if (done()) return true;
  Alarm alarm{loop_};
  timeval when{};
  pa_gettimeofday(&when);
  pa_timeval_add(&when, std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  pa_time_event* timer = api->time_new(api, &when, &Alarm::ring, &alarm);
  while (!done() && !alarm.rang) {
    pa_threaded_mainloop_wait(loop_);
  }
  api->time_free(timer);
  return done();
}

}  // namespace vaskerel::pulse
