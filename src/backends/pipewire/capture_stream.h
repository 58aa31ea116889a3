// One capture stream, its real-time process callback, and the links that we make into it
// from the captured applications' playback streams.
//
// A global capture is a pw_stream, which the session manager links to the default sink's
// monitor and which converts whatever it is given. A capture of one client is a pw_filter
// with an input port per channel, in the graph's own format (32-bit float mono planes at the
// graph's rate): we make its links ourselves, and with nothing to convert it spares each
// client a converter with its buffers and resampler (about 0.4 MiB of memory each).
//
// Everything but the process callback runs on the loop thread or with the loop's lock
// held. The process callback runs on the data-loop thread and touches only the atomics of
// RtState and the gate, the block that a start handed it and the mix of the capture's streams
// (which only that thread touches); stop() is the handshake that takes the block away again. The
// stream shares ownership of the blocks it was handed until a stop succeeds, and a stream
// whose callback did not leave its block in time is never freed (see StreamDisposal):
// the callback may still run in the stream, the block and what the block holds.
#pragma once

#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audio_objects/audio_system.h"
#include "backends/pipewire/cycle_mix.h"
#include "backends/pipewire/pipewire_graph.h"
#include "backends/pipewire/pipewire_values.h"
#include "backends/pipewire/stream_gate.h"

namespace vaskerel::pipewire {

// Every capture stream of ours has this node and media name: the session manager keeps
// what it saves for a stream under such a name, so a name of its own per capture would
// add an entry to the user's saved settings with every capture.
inline constexpr const char* kCaptureNodeName = "app.vaskerel.audio.capture";

class CaptureStream;

// One link that a stream of ours owns, from another node's output port into one of our
// input ports; destroying it destroys the link in the server.
//
// Port ids are reused at once, so by the time the server makes the link, the id may name
// a stranger's port. The link therefore holds its stream's audio back until the server's
// description of it shows the port we meant, by serial; a link from any other port is
// destroyed, and the stream stays held until the server has removed it, so nothing that
// came through it is passed on.
class StreamLink {
 public:
  StreamLink(CaptureStream& stream, const Graph& graph, pw_proxy* proxy, const GraphPort& output,
             uint32_t inputPort);
  ~StreamLink();
  StreamLink(const StreamLink&) = delete;
  StreamLink& operator=(const StreamLink&) = delete;

  bool uses(uint32_t port) const { return port == outputPort_ || port == inputPort_; }
  uint32_t outputPort() const { return outputPort_; }
  uint64_t outputSerial() const { return outputSerial_; }
  // A confirmed link that carries nothing although it should: the server dropped it, it
  // failed, or it stays paused while the application plays (as after a session manager
  // restarts). Made again, it carries audio again.
  bool broken(const Graph& graph) const;

 private:
  static void onInfo(void* data, const pw_link_info* info);
  static void onRemoved(void* data);
  static void onError(void* data, int seq, int res, const char* message);
  // A link that was never confirmed: remove it and release the hold once the server
  // has done so.
  void abandon();

  enum class State { kPending, kConfirmed, kAbandoned };

  CaptureStream& stream_;
  const Graph& graph_;
  pw_proxy* proxy_;
  spa_hook listener_{};
  spa_hook linkListener_{};
  uint32_t outputPort_;
  uint64_t outputSerial_;
  uint32_t outputNode_;
  uint32_t inputPort_;
  State state_ = State::kPending;
  pw_link_state linkState_ = PW_LINK_STATE_INIT;
  bool removed_ = false;
};

using CaptureStreamPtr = std::unique_ptr<CaptureStream, StreamDisposal<CaptureStream>>;

class CaptureStream {
  // Keeps construction to create().
  struct Key {
    explicit Key() = default;
  };

 public:
  struct Config {
    std::string nodeName;
    std::string description;
    bool global = false;  // what reaches the default sink, linked by the session manager
    double rate = 0;
    // With a mix, the stream's chunks go through it as input `mixInput`, on to the block.
    std::shared_ptr<CycleMix> mix;
    int mixInput = 0;
  };
  struct Format {
    uint32_t spaFormat = SPA_AUDIO_FORMAT_UNKNOWN;
    uint32_t rate = 0;
    uint32_t channels = 0;
  };

  CaptureStream(Key key, pw_thread_loop* loop, Config config);  // through create() only

  // Creates and connects the stream; null when PipeWire refuses it. `loop` is signalled
  // whenever something that a waiter may look for changes.
  static CaptureStreamPtr create(pw_core* core, pw_thread_loop* loop, const Config& config);
  // Only after a successful stop(); CaptureStreamPtr sees to that.
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  // The node is in the graph and, for a process capture, our input ports are mirrored.
  bool ready(const Graph& graph) const;
  bool failed() const { return state_ == PW_STREAM_STATE_ERROR; }
  uint32_t nodeId() const;
  // The format the stream was given, once negotiated.
  const std::optional<Format>& format() const { return format_; }

  // Links an output port of a captured stream into our inputs (once per pair); the
  // port's serial must be known.
  void linkFrom(const Graph& graph, const GraphPort& output);
  void forgetPort(uint32_t portId);

  // Hands the block to the process callback; it runs from the next cycle on. The stream
  // holds the block until a stop succeeds.
  void start(std::shared_ptr<const CaptureCallback> block);
  // Takes the block away: when it returns true the block is not running and will not run
  // again; false when the callback did not leave it within the deadline, and the stream
  // keeps holding the block.
  bool stop();
  // After a stop that failed: the stream is kept for good (see StreamDisposal).
  void abandon();
  const std::string& name() const { return config_.nodeName; }
  int mixInput() const { return config_.mixInput; }

  // While any hold is on, the process callback drops what the stream receives (see
  // StreamLink).
  void hold();
  void release();
  // Releases a hold once the server has handled everything that we sent before.
  void releaseAfterSync();
  // A link of ours changed state or went away: broken ones are made again a little later,
  // once a state that only passes has had time to pass.
  void linkChanged();
  // No link is looked at or made again from now on.
  void stopWatchingLinks();

 private:
  // Shared with the process callback.
  struct RtState {
    std::atomic<pw_stream*> stream{nullptr};
    std::atomic<bool> formatOk{false};  // a filter's: every port that has a format
    std::atomic<int> holds{0};
  };

  static void onProcess(void* data);
  // On the data-loop thread: one buffer's audio to the block, when it may have it.
  void deliver(const spa_buffer& spa, pw_stream* stream);
  // The same for a filter: the planes of its ports, null where a port has nothing.
  void deliver(const float* const* planes, uint32_t bytes, uint64_t cycle, uint32_t rate);
  // The block may have what comes in now.
  const CaptureCallback* blockFor(const StreamGate::Passage& passage) const;
  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                             const char* error);
  static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
  static void onFilterProcess(void* data, spa_io_position* position);
  static void onFilterStateChanged(void* data, pw_filter_state old, pw_filter_state state,
                                   const char* error);
  static void onFilterParamChanged(void* data, void* port, uint32_t id, const spa_pod* param);
  // Connects the filter of a process capture; false when PipeWire refuses it.
  bool connectFilter(pw_core* core, pw_properties* props);
  void stateChanged(pw_stream_state state, const char* error);
  static void onControlInfo(void* data, uint32_t id, const pw_stream_control* control);
  // Follows the core's round trips (see onCoreDone).
  void listenToCore(pw_core* core);
  static void onCoreDone(void* data, uint32_t id, int seq);
  static void onLinkCheck(void* data, uint64_t expirations);
  void renewBrokenLinks();

  pw_thread_loop* loop_;
  pw_core* core_ = nullptr;
  spa_hook coreListener_{};
  // The syncs after which a hold each is released.
  std::set<int> releaseSyncs_;
  bool closing_ = false;
  // The mirror that the links were made from, and the timer that looks at them again.
  const Graph* graph_ = nullptr;
  spa_source* linkCheck_ = nullptr;
  Config config_;
  pw_stream* stream_ = nullptr;  // a global capture's
  spa_hook streamListener_{};
  pw_filter* filter_ = nullptr;  // a process capture's
  spa_hook filterListener_{};
  // The filter's ports, by channel; each one's data holds its channel.
  void* ports_[kCaptureChannels] = {};
  // Whether each port's format is one we can read (or it has none yet).
  bool portFormats_[kCaptureChannels] = {true, true};
  pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
  std::optional<Format> format_;
  RtState rt_;
  StreamGate gate_;
  // By (output port, input port).
  std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<StreamLink>> links_;
};

}  // namespace vaskerel::pipewire
