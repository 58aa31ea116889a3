// The PulseAudio backend against a real server, in what only PulseAudio does: clients that
// record, the check of a client's process, streams that move to another sink and the
// default sink. What every server does is in the contract suite (tests/backends/contract).
// The server is the private headless instance that CTest starts for this suite (found
// through PULSE_SERVER), and instances of the tests' own where a case changes its sinks.
#include "backends/pulse/pulse_audio_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "support/audio_checks.h"
#include "support/pipewire_support.h"
#include "support/poll.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace vaskerel {
namespace {

// libpulse, ours and that of the PulseAudio applications we start, keeps a cookie under
// HOME: a home of these tests' own, so that the user's is never written.
const testing::TempDir kHome;
[[maybe_unused]] const bool kHomeSet = ::setenv("HOME", kHome.path().c_str(), 1) == 0;

using testing::AppLaunch;
using testing::ChildProcess;
using testing::decibels;
using testing::expectClosed;
using testing::FakeMeetingApp;
using testing::hear;
using testing::hearTone;
using testing::kPlaying;
using testing::kToneAmplitude;
using testing::pollUntil;
using testing::startCapture;
using testing::StereoTone;
using testing::TempDir;
using testing::ToneMeter;
using testing::waitForProcess;

constexpr AppLaunch kPulseApp{.api = AppLaunch::Api::kPulse};

// A name of this test's own for our capture streams, so that the server's list shows them.
std::string streamName() {
  return "pulse-test-" + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// pactl with `args` on `server`, or on the environment's when it is empty.
testing::ProcessResult pactl(std::vector<std::string> args, const std::string& server = {}) {
  std::vector<std::string> env;
  if (!server.empty()) env.push_back("PULSE_SERVER=" + server);
  args.insert(args.begin(), {"/usr/bin/env", "pactl"});
  ChildProcess child(args, env);
  return child.wait(std::chrono::seconds(20));
}

// How many record streams called `name` the server has.
int recordStreamsNamed(const std::string& name, const std::string& server = {}) {
  const auto result = pactl({"list", "source-outputs"}, server);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  return static_cast<int>(testing::streamsCalled(result.out, name));
}

// A copy of pacat under `name` that records the default sink's monitor into a file.
class FakeRecorder {
 public:
  FakeRecorder(const std::filesystem::path& folder, const std::string& name) {
    const auto program = folder / name;
    std::filesystem::copy_file("/usr/bin/pacat", program,
                               std::filesystem::copy_options::overwrite_existing);
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        program.string(), "--record", "--device=vaskerel-null-sink.monitor", "--file-format=wav",
        (folder / (name + ".wav")).string()});
  }
  ~FakeRecorder() {
    child_->signal(SIGTERM);
    child_->wait(std::chrono::seconds(10));
  }
  FakeRecorder(const FakeRecorder&) = delete;
  FakeRecorder& operator=(const FakeRecorder&) = delete;
  pid_t pid() const { return child_->pid(); }

 private:
  std::unique_ptr<ChildProcess> child_;
};

class PulseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never the user's server: CTest names the private one.
    ASSERT_NE(::getenv("PULSE_SERVER"), nullptr) << "run through ctest";
  }

  std::unique_ptr<AudioSystem> audio = makePulseAudioSystem();
  TempDir folder;
};

TEST_F(PulseServer, AnApplicationThatRecordsIsInput) {
  FakeRecorder recorder(folder.path(), "recorderapp");
  const auto process =
      waitForProcess(*audio, recorder.pid(), [](const auto& p) { return p.input; });
  ASSERT_TRUE(process);
  EXPECT_FALSE(process->output);
}

// A tone client of the tests: a stream for the first frequency, one more at each SIGUSR1.
std::unique_ptr<ChildProcess> startToneClient(const std::vector<double>& frequencies,
                                              const std::string& server = {}) {
  std::vector<std::string> env;
  if (!server.empty()) env.push_back("PULSE_SERVER=" + server);
  return testing::startToneClient(VASKEREL_PULSE_TONE_CLIENT, frequencies, env);
}

// A tone client whose first tone is 1 kHz, and a capture of it alone.
class TappedToneClient {
 public:
  explicit TappedToneClient(const std::vector<double>& frequencies, const std::string& server = {})
      : client(startToneClient(frequencies, server)) {}
  ~TappedToneClient() {
    client->signal(SIGTERM);
    client->wait(std::chrono::seconds(10));
  }
  TappedToneClient(const TappedToneClient&) = delete;
  TappedToneClient& operator=(const TappedToneClient&) = delete;

  // Opens the capture; true once it hears the first tone.
  bool tap(AudioSystem& audio) {
    const auto process = waitForProcess(audio, client->pid(), kPlaying);
    if (!process) return false;
    capture = startCapture(audio, CaptureTarget{{process->id}, name}, meter);
    return capture && hearTone(meter, {1000, kToneAmplitude, kToneAmplitude});
  }

  std::unique_ptr<ChildProcess> client;
  const std::string name = streamName();
  ToneMeter meter;  // outlives the capture that feeds it
  std::unique_ptr<AudioCapture> capture;
};

// The system's /proc, except that one process seems to run another program once `hidden`
// is set: what a reused pid looks like.
class ReusedPidTable final : public platform::ProcessTable {
 public:
  std::vector<int32_t> processIds() override { return platform::procTable().processIds(); }
  std::vector<int32_t> namespacePids(int32_t pid) override {
    return platform::procTable().namespacePids(pid);
  }
  std::string executablePath(int32_t pid) override {
    if (pid == hidden.load()) return "/usr/bin/someone-else";
    return platform::procTable().executablePath(pid);
  }
  std::atomic<int32_t> hidden = 0;
};

TEST(PulseProcessCheck, AStreamIsAttachedOnlyWhileItsClientIsStillTheProcess) {
  ASSERT_NE(::getenv("PULSE_SERVER"), nullptr) << "run through ctest";
  ReusedPidTable table;
  auto audio = makePulseAudioSystem({.server = {}, .processes = &table});
  TappedToneClient tapped({1000, 500});
  ASSERT_TRUE(tapped.tap(*audio));

  table.hidden = tapped.client->pid();
  tapped.client->signal(SIGUSR1);
  // The new stream is there (the server lists two of the client's), and stays unheard.
  EXPECT_TRUE(pollUntil([&] {
    const auto result = pactl({"list", "short", "sink-inputs"});
    return std::count(result.out.begin(), result.out.end(), '\n') >= 2;
  }));
  ASSERT_TRUE(hear(tapped.meter, 48000));
  EXPECT_LT(decibels(tapped.meter.amplitude(500, 48000, 0), kToneAmplitude), -90.0);
  EXPECT_NEAR(decibels(tapped.meter.amplitude(1000, 48000, 0), kToneAmplitude), 0.0, 1.0);
  EXPECT_EQ(recordStreamsNamed(tapped.name), 1);
  expectClosed(*tapped.capture);
}

// A sink input that moves to another sink ends the streams attached to it: the capture
// attaches again there at once, and the server checks whose the sink input is before any
// of its audio passes.
class PulseMove : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    const auto loaded =
        pactl({"load-module", "module-null-sink", "sink_name=vaskerel-second-sink"}, socket);
    ASSERT_EQ(loaded.exitStatus, 0) << loaded.err;
  }

  // Moves the only sink input to the second sink and waits until it plays there.
  void moveTheSinkInput() {
    const auto inputs = pactl({"list", "short", "sink-inputs"}, socket);
    ASSERT_EQ(inputs.exitStatus, 0) << inputs.err;
    const std::string index = inputs.out.substr(0, inputs.out.find('\t'));
    const auto moved = pactl({"move-sink-input", index, "vaskerel-second-sink"}, socket);
    ASSERT_EQ(moved.exitStatus, 0) << moved.err;
    ASSERT_TRUE(pollUntil([&] {
      const auto now = pactl({"list", "short", "sink-inputs"}, socket);
      return now.out.find("\t1\t") != std::string::npos;  // on the second sink
    }));
  }

  // The corked streams that hold the sinks' latency low: one on each sink's monitor.
  size_t latencyHolders() {
    return static_cast<size_t>(recordStreamsNamed("Capture latency", socket));
  }

  TempDir runtime;
  testing::HeadlessPipeWire server{VASKEREL_PULSE_HEADLESS, runtime.path()};
  const std::string socket = "unix:" + runtime.path().string() + "/pulse/native";
};

TEST_F(PulseMove, AProcessCaptureFollowsItsStreamToAnotherSink) {
  auto audio = makePulseAudioSystem({.server = socket});
  TappedToneClient tapped({1000}, socket);
  ASSERT_TRUE(tapped.tap(*audio));
  // Both sinks keep a low latency while the capture runs, so that a move costs little.
  EXPECT_TRUE(pollUntil([&] { return latencyHolders() == 2; }));

  moveTheSinkInput();
  EXPECT_TRUE(hearTone(tapped.meter, {1000, kToneAmplitude, kToneAmplitude}));
  EXPECT_EQ(recordStreamsNamed(tapped.name, socket), 1);
  expectClosed(*tapped.capture);
  EXPECT_EQ(latencyHolders(), 0u);
}

TEST_F(PulseMove, AStreamAttachedAgainIsRemovedUnheardWhenItsClientIsNoLongerTheProcess) {
  ReusedPidTable table;
  auto audio = makePulseAudioSystem({.server = socket, .processes = &table});
  TappedToneClient tapped({1000, 500}, socket);
  ASSERT_TRUE(tapped.tap(*audio));

  table.hidden = tapped.client->pid();
  moveTheSinkInput();
  EXPECT_TRUE(pollUntil([&] { return recordStreamsNamed(tapped.name, socket) == 0; }));
  // Nothing of the process is heard from then on, also not of a stream it opens later.
  tapped.meter.clear();
  tapped.client->signal(SIGUSR1);
  EXPECT_TRUE(pollUntil([&] {
    const auto result = pactl({"list", "short", "sink-inputs"}, socket);
    return std::count(result.out.begin(), result.out.end(), '\n') >= 2;
  }));
  EXPECT_EQ(recordStreamsNamed(tapped.name, socket), 0);
  EXPECT_EQ(tapped.meter.frames(), 0u);
  expectClosed(*tapped.capture);
}

// Applications follow a new default sink, and so does a global capture.
TEST(PulseDefaultSink, AGlobalCaptureFollowsTheDefaultSink) {
  TempDir runtime;
  testing::HeadlessPipeWire server(VASKEREL_PULSE_HEADLESS, runtime.path());
  ASSERT_TRUE(server.start());
  const std::string dir = runtime.path().string();
  const std::string socket = "unix:" + dir + "/pulse/native";
  // A microphone of its own as the default source: without one the server takes the
  // default sink's monitor for the default source and moves streams on it itself.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"load-module", "module-null-source", "source_name=vaskerel-mic"},
        std::vector<std::string>{"set-default-source", "vaskerel-mic"}}) {
    const auto done = pactl(command, socket);
    ASSERT_EQ(done.exitStatus, 0) << done.err;
  }
  auto audio = makePulseAudioSystem({.server = socket});
  ToneMeter meter;
  auto capture = startCapture(*audio, {}, meter);
  ASSERT_TRUE(capture);
  const CaptureFormat format = capture->format();

  const auto loaded =
      pactl({"load-module", "module-null-sink", "sink_name=vaskerel-second-sink"}, socket);
  ASSERT_EQ(loaded.exitStatus, 0) << loaded.err;
  const auto chosen = pactl({"set-default-sink", "vaskerel-second-sink"}, socket);
  ASSERT_EQ(chosen.exitStatus, 0) << chosen.err;
  TempDir folder;
  FakeMeetingApp app(folder.path(), "secondsinkapp",
                     StereoTone{1000, kToneAmplitude, kToneAmplitude}, dir, kPulseApp);
  EXPECT_TRUE(hearTone(meter, {1000, kToneAmplitude, kToneAmplitude}));
  // The server converts what the new sink plays to what the capture delivered before.
  EXPECT_EQ(capture->format(), format);
  expectClosed(*capture);
  app.quit();
}

}  // namespace
}  // namespace vaskerel
