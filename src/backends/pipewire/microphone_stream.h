// The stream that records the default input, and its real-time process callback.
//
// The session manager links the stream (it connects with no target) to the default input
// and moves it when the default changes. With no input it links it to a sink's monitor,
// which carries what the other applications play: the server tells the stream, through
// setLinkedToInputs(), whether everything linked into it now is an input, and it passes on
// nothing while that is not so. A link's global reaches our loop thread before the buffers
// through it reach our node, since both come over the one connection in that order; a link
// that goes is seen before the session manager's next one.
//
// Everything but the process callback runs on the loop thread or with the loop's lock held.
// The process callback runs on the data-loop thread and touches only the atomics of RtState
// and the gate, and the block that a start handed it; stop() is the handshake that takes
// the block away again, and a stream whose callback did not leave its block in time is
// never freed.
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_objects/audio_system.h"
#include "backends/pipewire/stream_gate.h"

namespace vaskerel::pipewire {

// One name for every recording of ours, for the same reason as kCaptureNodeName.
inline constexpr const char* kMicrophoneNodeName = "app.vaskerel.audio.microphone";
// The rate a recording asks for while the graph's is not known; PipeWire converts to it.
inline constexpr uint32_t kMicrophoneFallbackRate = 16000;

class MicrophoneStream;

using MicrophoneStreamPtr = std::unique_ptr<MicrophoneStream, StreamDisposal<MicrophoneStream>>;

class MicrophoneStream {
  // Keeps construction to create().
  struct Key {
    explicit Key() = default;
  };

 public:
  MicrophoneStream(Key key, pw_thread_loop* loop, std::string mediaName,
                   uint32_t rate);  // create() only

  // Creates and connects the stream, called `mediaName` in mixers and the desktop's
  // microphone indicator, for mono at `rate` (PipeWire converts the input to it); null when
  // PipeWire refuses it. `loop` is signalled whenever something that a waiter may look for
  // changes.
  static MicrophoneStreamPtr create(pw_core* core, pw_thread_loop* loop,
                                    const std::string& mediaName, uint32_t rate);
  // Only after a successful stop(); MicrophoneStreamPtr sees to that.
  ~MicrophoneStream();
  MicrophoneStream(const MicrophoneStream&) = delete;
  MicrophoneStream& operator=(const MicrophoneStream&) = delete;

  // The node is in the graph; or the server refused it.
  bool ready() const;
  bool failed() const { return state_ == PW_STREAM_STATE_ERROR; }
  uint32_t nodeId() const;
  const std::string& name() const { return mediaName_; }

  // Whether the stream is linked and only from inputs; false holds its audio back.
  void setLinkedToInputs(bool inputs);

  // Hands the block to the process callback; it runs from the next cycle on. The stream
  // holds the block until a stop succeeds.
  void start(std::shared_ptr<const CaptureCallback> block);
  // Takes the block away: when it returns true the block is not running and will not run
  // again; false when the callback did not leave it within the deadline, and the stream
  // keeps holding the block.
  bool stop();
  // After a stop that failed: the stream is kept for good (see StreamDisposal).
  void abandon();

 private:
  // Shared with the process callback.
  struct RtState {
    std::atomic<pw_stream*> stream{nullptr};
    std::atomic<bool> formatOk{false};
    std::atomic<bool> inputsOnly{false};
  };

  static void onProcess(void* data);
  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                             const char* error);
  static void onParamChanged(void* data, uint32_t id, const spa_pod* param);

  pw_thread_loop* loop_;
  std::string mediaName_;
  uint32_t rate_;
  pw_stream* stream_ = nullptr;
  spa_hook streamListener_{};
  pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
  RtState rt_;
  StreamGate gate_;
};

}  // namespace vaskerel::pipewire
