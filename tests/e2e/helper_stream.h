// The real program on a PipeWire server, as its parent sees it: its events in order and
// its audio decoded, plus what a test needs to reach the server it runs on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "messaging/event.h"
#include "support/helper_process.h"

namespace vaskerel::testing {

// Generous: the sanitizer builds run on a loaded two-core machine.
inline constexpr std::chrono::seconds kEventTimeout{20};
// The watch runs every 5 s; a rebuild may also wait for a server to come back.
inline constexpr std::chrono::seconds kRebuildTimeout{30};

// Reads the helper's frames from the parent's end of the socket.
class HelperStream {
 public:
  explicit HelperStream(int fd) : fd_(fd) {}

  // The next event (one that arrived while hearing comes first); absent when the stream
  // ends or nothing arrives in time. Audio on the way is kept.
  std::optional<Event> nextEvent(std::chrono::milliseconds timeout = kEventTimeout);
  // Reads until `seconds` of new audio have arrived; false when the stream ends or the
  // timeout passes first. Events on the way wait for nextEvent.
  bool hear(double seconds, std::chrono::milliseconds timeout = kEventTimeout);
  // Skips what a new tap hears while it settles, then hears a second.
  bool listen();
  // Hears until the last half second carries a sine at `amplitude` (within 1 dB).
  bool hearTone(double frequency, double amplitude, std::chrono::milliseconds timeout);
  // The amplitude of a sine in the last `seconds` of audio (1.0 = full scale).
  double level(double frequency, double seconds = 1.0) const;
  // Every sample heard so far, at 16 kHz.
  std::span<const float> audio() const { return audio_; }
  // Events that arrived and were not yet taken by nextEvent.
  const std::deque<Event>& waitingEvents() const { return waiting_; }
  // Audio frames out of shape or place: any size but 3200 bytes (except one short frame
  // right before "stopped"), or any audio after "stopped".
  size_t malformedAudioFrames() const { return malformed_; }

 private:
  // One frame; false at the end of the stream or on timeout.
  bool readOne(std::chrono::milliseconds timeout);

  int fd_;
  std::vector<float> audio_;
  std::deque<Event> waiting_;
  size_t malformed_ = 0;
  bool lastAudioShort_ = false;
  bool stopped_ = false;
};

// SIGTERM: the next event is "stopped", with `cleanup` when given, nothing follows it,
// the audio was well framed, and the helper exits with status 0.
void stopWithSIGTERM(HelperProcess& helper, HelperStream& stream,
                     const std::optional<Event>& cleanup);

// The environment of a client of the server in `runtimeDir`.
std::vector<std::string> serverEnvironment(const std::string& runtimeDir);

// Waits until an output stream of `pid` runs on the server in `runtimeDir`.
bool waitUntilPlaying(pid_t pid, const std::string& runtimeDir);

// The "started" event of a tap at the server's 48 kHz on a stereo tap.
Event startedEvent(const std::string& source, const std::vector<pid_t>& pids,
                   const std::optional<std::string>& restart = std::nullopt);

// The cleanup record of a teardown in which everything went well.
Event cleanCleanup();

}  // namespace vaskerel::testing
