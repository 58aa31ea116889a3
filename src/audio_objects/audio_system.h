// The interface to the audio server. Everything above it (the process catalog, the
// Detector, the capture, the permission probe) receives an AudioSystem by reference and
// never knows which implementation serves it: PipeWire or PulseAudio in the program, a
// simulated audio system in the tests.
//
// Every call is synchronous and may be made from any thread. A call that needs the
// server waits for it at most a few seconds; while no server responds, calls fail with
// kAudioNotRunning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/expected.h"
#include "protocol/status.h"

namespace vaskerel {

// A failed call: its status, and what happened on this machine in words a user can act on
// ("PipeWire: XDG_RUNTIME_DIR=/run/user/1000/pipewire-0: connection refused"), empty when
// the status says it all. Two errors are the same failure when their statuses are.
struct AudioError {
  AudioStatus status = kAudioFailed;
  std::string detail = {};
  bool operator==(const AudioError& other) const { return status == other.status; }
};
template <typename T>
using AudioExpected = Expected<T, AudioError>;

// A process that is a client of the audio server. Several clients may share a pid.
struct ServerProcess {
  uint64_t id = 0;         // the server's name for the client; never reused while we run
  int32_t pid = 0;         // in our own pid namespace, at least 1
  std::string appId = {};  // the sandbox's application id, empty outside a sandbox
  bool input = false;      // it has a running capture stream (ours are not counted)
  bool output = false;     // it has a running playback stream
  bool operator==(const ServerProcess&) const = default;
};

// What a capture records: the playback streams of these clients (and the streams they
// open later), or, when the list is empty, everything that reaches the default output
// except this process.
struct CaptureTarget {
  std::vector<uint64_t> processes;
  std::string name = {};  // what mixers show for the stream; empty: a name of the server's
};

// What a capture delivers. Only 32-bit float samples reach a CaptureCallback, interleaved or
// one plane per channel; any other format is reported here so that it can be refused.
struct CaptureFormat {
  double rate = 0;
  uint32_t channels = 0;
  uint32_t bitsPerSample = 32;
  bool isFloat = true;
  bool interleaved = true;
  bool operator==(const CaptureFormat&) const = default;
};

// One cycle's frames of `channels` channels: one plane of interleaved samples, or, when
// the format is not interleaved, one plane per channel of `frames` samples each.
struct CaptureChunk {
  std::span<const float* const> planes;
  size_t frames = 0;
  uint32_t channels = 0;
  bool interleaved() const { return planes.size() == 1; }
};

// Runs on the audio server's real-time thread for every cycle once started, with the
// cycle's frames: it must not allocate, block, log or take a lock.
using CaptureCallback = std::function<void(const CaptureChunk& chunk)>;

// One capture stream in the audio server. Destroying it closes it.
class AudioCapture {
 public:
  virtual ~AudioCapture() = default;

  virtual CaptureFormat format() const = 0;
  // The block runs from now on; one block at a time.
  virtual AudioStatus start(CaptureCallback block) = 0;
  // When it returns, the block is not running and will not run again; the capture
  // releases it. kAudioNotRunning when the server went away.
  virtual AudioStatus stop() = 0;

  // Makes a process capture record these clients (as CaptureTarget::processes, not
  // empty) from now on, without a break: the streams of clients that join are recorded
  // before those of clients that leave are let go, so a client in both sets loses and
  // doubles nothing. kAudioNoSuchProcess when an id names nobody (nothing changed then);
  // kAudioIllegal for a capture of everything or an empty list.
  virtual AudioStatus retarget(const std::vector<uint64_t>& processes) = 0;

  struct Closed {
    AudioStatus status = kAudioOK;
    bool removed = false;  // the server confirmed that the stream is gone
  };
  // Stops the block and removes the stream from the server; once only.
  virtual Closed close() = 0;
};

// An input of the audio server (a microphone, a headset's, a virtual one), as mixers show it.
struct InputInfo {
  std::string name;   // its description ("Built-in Audio Analog Stereo"), else its name
  uint32_t rate = 0;  // its own format, not the one it is recorded in
  uint32_t channels = 0;
  bool muted = false;
  bool operator==(const InputInfo&) const = default;
};

// A recording of the server's default input that follows it: to the input the user
// makes the default, to none while there is none (no callbacks then), to the next one
// that appears. Never a sink's monitor: that is what the other applications play. The
// audio comes as one interleaved plane of mono 32-bit float samples at rate(), whatever
// the input's own format. Destroying it closes it.
class AudioMicrophone {
 public:
  virtual ~AudioMicrophone() = default;

  virtual double rate() const = 0;
  // The block runs from now on, on the server's real-time thread; one block at a time.
  virtual AudioStatus start(CaptureCallback block) = 0;
  // When it returns, the block is not running and will not run again.
  virtual AudioStatus stop() = 0;
  // The input recorded now; none while there is none.
  virtual std::optional<InputInfo> input() = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  // Every client that is a process we can name, in the server's order.
  virtual AudioExpected<std::vector<ServerProcess>> processes() = 0;

  // A capture of `target`, created and ready to start.
  virtual AudioExpected<std::unique_ptr<AudioCapture>> openCapture(const CaptureTarget& target) = 0;

  // A recording of the default input, open and ready to start, its stream called `name`
  // (the desktop's "microphone in use" indicator shows it). `changed` is called, as a
  // process notice is, whenever input() may have changed (another input, none, muted,
  // unmuted); it may only record that it came.
  virtual AudioExpected<std::unique_ptr<AudioMicrophone>> openMicrophone(
      const std::string& name, std::function<void()> changed) = 0;

  // `notice` is called whenever clients may have appeared or vanished, from any thread
  // and possibly with the audio system's own locks held: it may only record that it
  // came. One notice at a time; an empty function removes it. No call is running in the
  // old one when this returns.
  virtual void setProcessNotice(std::function<void()> notice) = 0;

  // Whether this process may see and capture other clients.
  enum class Access {
    kGranted,      // the server responds and lets us see and link other clients' streams
    kDenied,       // it responds but refuses that (a sandbox without audio-server access)
    kUnreachable,  // no server responds
  };
  virtual Access access() = 0;

  // The most clients that one capture records; the clients beyond it must be left out.
  virtual size_t captureClientLimit() const { return SIZE_MAX; }
};

}  // namespace vaskerel
