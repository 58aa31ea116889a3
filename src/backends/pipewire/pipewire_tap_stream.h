// The capture stream of one tap, its real-time process callback, and the links that we
// make into it from the tapped applications' playback streams.
//
// Everything but the process callback runs on the loop thread or with the loop's lock
// held. The process callback runs on the data-loop thread and touches only the atomics of
// RtState and the block that a start handed it; stop() is the handshake that takes the
// block away again. The stream shares ownership of the blocks it was handed until a stop
// succeeds, and a stream whose callback did not leave its block in time is never freed
// (see TapStream::Dispose): the callback may still run in the stream, the block and what
// the block holds.
#pragma once

#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio_objects/audio_hardware.h"
#include "backends/pipewire/pipewire_graph.h"

namespace vaskerel::pipewire {

// Every capture stream of ours has this node and media name: the session manager keeps
// what it saves for a stream under such a name, so a name of its own per tap would add
// an entry to the user's saved settings with every capture.
inline constexpr const char* kCaptureNodeName = "app.vaskerel.audio.capture";

class TapStream;

// Stops the stream's block, then destroys the stream, or keeps it (and the blocks it
// holds) alive until the process exits when the callback did not leave the block in time.
struct TapStreamDisposal {
  void operator()(TapStream* stream) const;
};
using TapStreamPtr = std::unique_ptr<TapStream, TapStreamDisposal>;

class TapStream {
  // Keeps construction to create().
  struct Key {
    explicit Key() = default;
  };

 public:
  struct Config {
    std::string nodeName;
    std::string description;
    bool global = false;  // capture what reaches the default sink, linked by the session manager
    double rate = 0;
  };
  struct Format {
    uint32_t spaFormat = SPA_AUDIO_FORMAT_UNKNOWN;
    uint32_t rate = 0;
    uint32_t channels = 0;
  };

  TapStream(Key key, pw_thread_loop* loop, Config config);  // through create() only

  // Creates and connects the stream; null when PipeWire refuses it. `loop` is signalled
  // whenever something that a waiter may look for changes.
  static TapStreamPtr create(pw_core* core, pw_thread_loop* loop, const Config& config);
  // Only after a successful stop(); TapStreamPtr sees to that.
  ~TapStream();
  TapStream(const TapStream&) = delete;
  TapStream& operator=(const TapStream&) = delete;

  // The node is in the graph and, for a process tap, our input ports are mirrored.
  bool ready(const Graph& graph) const;
  bool failed() const { return state_ == PW_STREAM_STATE_ERROR; }
  uint32_t nodeId() const;
  // The format the stream was given, once negotiated.
  const std::optional<Format>& format() const { return format_; }

  // Links an output port of a tapped stream into our inputs (once per pair).
  void linkFrom(pw_core* core, const Graph& graph, const GraphPort& output);
  void forgetPort(uint32_t portId);
  size_t linkCount() const { return links_.size(); }

  // Hands the block to the process callback; it runs from the next cycle on. The stream
  // holds the block until a stop succeeds.
  void start(std::shared_ptr<const AudioDeviceIOBlock> block);
  // Takes the block away: when it returns true the block is not running and will not run
  // again; false when the callback did not leave it within the deadline, and the stream
  // keeps holding the block.
  bool stop();
  const std::string& name() const { return config_.nodeName; }

 private:
  // Shared with the process callback.
  struct RtState {
    std::atomic<pw_stream*> stream{nullptr};
    std::atomic<const AudioDeviceIOBlock*> block{nullptr};
    std::atomic<bool> running{false};
    std::atomic<bool> formatOk{false};
    std::atomic<int> inCallback{0};
    std::atomic<uint64_t> frames{0};
  };
  struct Link {
    TapStream* owner = nullptr;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    uint32_t outputPort = 0;
    uint32_t inputPort = 0;
  };

  static void onProcess(void* data);
  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                             const char* error);
  static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
  static void onControlInfo(void* data, uint32_t id, const pw_stream_control* control);
  static void onLinkError(void* data, int seq, int res, const char* message);

  pw_thread_loop* loop_;
  Config config_;
  pw_stream* stream_ = nullptr;
  spa_hook streamListener_{};
  pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
  std::optional<Format> format_;
  RtState rt_;
  // Every block handed to the callback since the last successful stop.
  std::vector<std::shared_ptr<const AudioDeviceIOBlock>> blocks_;
  std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<Link>> links_;
};

}  // namespace vaskerel::pipewire
