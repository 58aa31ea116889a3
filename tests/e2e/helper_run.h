// The real program on a PipeWire or a PulseAudio server, as its parent sees it: its events
// in order and its audio decoded; and the fixtures that put fake meeting applications on
// that server.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "messaging/event.h"
#include "support/helper_process.h"
#include "support/pipewire_support.h"

namespace vaskerel::testing {

// Generous: the sanitizer builds run on a loaded two-core machine.
inline constexpr std::chrono::seconds kEventTimeout{20};
// The watch runs every 5 s; a rebuild may also wait for a server to come back.
inline constexpr std::chrono::seconds kRebuildTimeout{30};

enum class ServerKind { kPipeWire, kPulseAudio };
inline constexpr ServerKind kPipeWire = ServerKind::kPipeWire;
inline constexpr ServerKind kPulseAudio = ServerKind::kPulseAudio;
// "PipeWire" or "PulseAudio", as the program names the server it chose.
std::string serverName(ServerKind kind);
std::ostream& operator<<(std::ostream& out, ServerKind kind);

// A private server: its kind and its folder.
struct AudioServer {
  ServerKind kind = kPipeWire;
  std::string runtime;
  // What the program needs to reach this server, and no other: on PulseAudio its runtime
  // folder stays empty, so that no PipeWire answers.
  std::vector<std::string> programEnvironment() const;
};

// One run of the program in a streaming mode on `server`, with the test as its parent
// reading the frames; `environment` adds to what the program gets.
class HelperRun {
 public:
  HelperRun(const std::string& mode, const std::vector<std::string>& options,
            const AudioServer& server, const std::vector<std::string>& environment = {});

  // "ready" came first.
  bool ready() const { return ready_; }
  ChildProcess& child() { return process_.child(); }
  TestParent& parent() { return process_.parent(); }
  // The parent's end of the connection, for a test that reads on its own (from a frame
  // boundary: this object reads whole frames only).
  int socket() const { return process_.socket(); }

  // The next event (one that arrived while hearing comes first); absent when the stream
  // ends or nothing arrives in time. Audio on the way is kept.
  std::optional<Event> nextEvent(std::chrono::milliseconds timeout = kEventTimeout);
  // Reads until `seconds` of new audio have arrived; false when the stream ends or the
  // timeout passes first. Events on the way wait for nextEvent.
  bool hear(double seconds, std::chrono::milliseconds timeout = kEventTimeout);
  // Reads whatever arrives within `window`; false when the stream ended first. What a tap
  // that must hear nothing gets: it may deliver no audio at all.
  bool hearFor(std::chrono::milliseconds window);
  // Skips what a new tap hears while it settles, then hears a second.
  bool listen();
  // Hears until the last half second carries a sine at `amplitude` (within 1 dB).
  bool hearTone(double frequency, double amplitude, std::chrono::milliseconds timeout);
  // The amplitude of a sine in the last `seconds` of audio (1.0 = full scale).
  double level(double frequency, double seconds = 1.0) const;
  // The loudest a sine is in any stretch of the audio from sample `from` on, leaving out
  // half a second around each event, where a rebuild joins two taps' audio.
  double loudestSince(double frequency, size_t from) const;
  // Every sample heard so far, at 16 kHz.
  std::span<const float> audio() const { return audio_; }
  // The same of the microphone's frames: sample n of it covers the time of audio()[n].
  std::span<const float> microphone() const { return microphone_; }
  // Events that arrived and were not yet taken by nextEvent.
  const std::deque<Event>& waitingEvents() const { return waiting_; }

  // SIGTERM: the next event is "stopped", with `cleanup` when given; nothing follows it,
  // every audio frame was in shape and in place, the program exits with status 0, and it
  // ran on the server it was given.
  void stopWithSIGTERM(const std::optional<Event>& cleanup);

 private:
  // One frame; false at the end of the stream or on timeout.
  bool readOne(std::chrono::milliseconds timeout);

  ServerKind kind_;
  HelperProcess process_;
  bool ready_ = false;
  std::vector<float> audio_;
  std::vector<float> microphone_;
  std::deque<Event> waiting_;
  std::vector<size_t> eventPositions_;  // audio samples heard when each event arrived
  // Audio frames of any size but 3200 bytes (except one short frame right before
  // "stopped", and the microphone's frame of the same time after it), or after
  // "stopped"; a microphone's frame that does not follow an audio frame of its size, and
  // an audio frame that does not follow a microphone's frame once there are any.
  size_t malformedAudioFrames_ = 0;
  bool lastAudioShort_ = false;
  uint8_t lastAudioType_ = 0;
  size_t lastAudioSize_ = 0;
  bool stopped_ = false;
};

// Fake meeting applications on one server, in a folder of the test's own.
class AudioServerTest : public ::testing::Test {
 protected:
  static constexpr double kAmplitude = 0.5;

  // Starts an application and waits until it plays. On PulseAudio every application is
  // a PulseAudio client.
  std::unique_ptr<FakeMeetingApp> play(const std::string& name, const StereoTone& tone,
                                       AppLaunch launch = {});
  std::unique_ptr<FakeMeetingApp> play(const std::string& name, double frequency) {
    return play(name, StereoTone{frequency, kAmplitude, kAmplitude});
  }
  // PipeWire only.
  nlohmann::json graph() const { return dumpGraph(runtime); }
  AudioServer server() const { return {kind, runtime}; }

  ServerKind kind = kPipeWire;
  std::string runtime;  // the server's folder, set by SetUp
  TempDir folder;
};

// The private headless instance of `kind` that CTest starts for the suite.
class SharedServerTest : public AudioServerTest {
 protected:
  void SetUp() override;
};

// One test on each of the suite's servers.
class OnEachServer : public SharedServerTest, public ::testing::WithParamInterface<ServerKind> {
 protected:
  void SetUp() override {
    kind = GetParam();
    SharedServerTest::SetUp();
  }
};

// One test on a private instance of the test's own, which the test may stop, stall or
// restart under the program.
class OnOwnServer : public AudioServerTest, public ::testing::WithParamInterface<ServerKind> {
 protected:
  void SetUp() override {
    kind = GetParam();
    runtime = runtimeFolder.path().string();
    ASSERT_TRUE(instance.start());
  }

  TempDir runtimeFolder;
  // Both scripts start and stop alike.
  HeadlessPipeWire instance{
      GetParam() == kPipeWire ? VASKEREL_PIPEWIRE_HEADLESS : VASKEREL_PULSE_HEADLESS,
      runtimeFolder.path()};
};

// For INSTANTIATE_TEST_SUITE_P over both kinds.
inline const auto kBothServers = ::testing::Values(kPipeWire, kPulseAudio);
std::string serverTestName(const ::testing::TestParamInfo<ServerKind>& info);

// The "started" event of a stereo tap at the server's 48 kHz.
Event startedEvent(const std::string& source, const std::vector<pid_t>& pids,
                   const std::optional<std::string>& restart = std::nullopt);
// The cleanup record of a teardown in which everything went well.
Event cleanCleanup();
// A "processes" event, and one of its entries: an application that plays.
Event processesEvent(Event active);
Event playingEntry(pid_t pid, const std::string& name);

}  // namespace vaskerel::testing
