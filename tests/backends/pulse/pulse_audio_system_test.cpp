// The PulseAudio backend against a real server: the private headless instance that CTest
// starts for this suite (found through PULSE_SERVER), and, for the restart and no-server
// cases, instances and folders of the tests' own.
#include "backends/pulse/pulse_audio_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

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
using testing::FakeMeetingApp;
using testing::pollUntil;
using testing::StereoTone;
using testing::TempDir;
using testing::ToneMeter;

constexpr double kToneAmplitude = 0.5;
constexpr size_t kMeasureFrames = 24000;  // half a second at 48 kHz
constexpr AppLaunch kPulseApp{.api = AppLaunch::Api::kPulse};
// An application on its own, and one sandboxed in a pid namespace of its own; the prefix
// goes before its name.
constexpr struct {
  const char* prefix;
  AppLaunch launch;
} kLaunches[] = {{"", kPulseApp}, {"ns", {.api = AppLaunch::Api::kPulse, .ownPidNamespace = true}}};

// The clients of `pid`, in the server's order; empty when the call fails.
std::vector<ServerProcess> processesOf(AudioSystem& audio, pid_t pid) {
  auto all = audio.processes();
  std::vector<ServerProcess> found;
  if (!all) return found;
  std::copy_if(all->begin(), all->end(), std::back_inserter(found),
               [&](const ServerProcess& process) { return process.pid == pid; });
  return found;
}

// The first client of `pid` once it is listed and `ready` holds for it.
std::optional<ServerProcess> waitForProcess(AudioSystem& audio, pid_t pid,
                                            std::function<bool(const ServerProcess&)> ready = {}) {
  std::optional<ServerProcess> found;
  pollUntil(
      [&] {
        const auto clients = processesOf(audio, pid);
        found.reset();
        if (!clients.empty() && (!ready || ready(clients.front()))) found = clients.front();
        return found.has_value();
      },
      std::chrono::seconds(20));
  return found;
}

bool listed(AudioSystem& audio, uint64_t id) {
  const auto all = audio.processes();
  return all && std::any_of(all->begin(), all->end(),
                            [&](const ServerProcess& process) { return process.id == id; });
}

const auto kPlaying = [](const ServerProcess& process) { return process.output; };

std::unique_ptr<AudioCapture> startCapture(AudioSystem& audio, const CaptureTarget& target,
                                           ToneMeter& meter) {
  auto capture = audio.openCapture(target);
  EXPECT_TRUE(capture) << "open: " << (capture ? 0 : capture.error().status);
  if (!capture) return nullptr;
  EXPECT_EQ((*capture)->start(meter.block()), kAudioOK);
  return std::move(*capture);
}

void expectClosed(AudioCapture& capture) {
  const AudioCapture::Closed closed = capture.close();
  EXPECT_EQ(closed.status, kAudioOK);
  EXPECT_TRUE(closed.removed);
}

// Waits until the meter holds `frames` new frames; false when they did not come.
bool hear(ToneMeter& meter, size_t frames = kMeasureFrames) {
  meter.clear();
  return pollUntil([&] { return meter.frames() >= frames; }, std::chrono::seconds(20));
}

// Hears until the last `frames` carry the tone at its amplitude (within 1 dB) on each
// channel. The first buffers may still hold what played before.
bool hearTone(ToneMeter& meter, const StereoTone& tone, size_t frames = 4800) {
  return pollUntil(
      [&] {
        if (!hear(meter, frames)) return false;
        const double expected[] = {tone.left, tone.right};
        for (unsigned channel : {0u, 1u}) {
          if (std::abs(decibels(meter.amplitude(tone.frequency, frames, channel),
                                expected[channel])) > 1.0)
            return false;
        }
        return true;
      },
      std::chrono::seconds(20));
}
bool hearTone(ToneMeter& meter, double frequency, double amplitude) {
  return hearTone(meter, StereoTone{frequency, amplitude, amplitude});
}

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
  const std::string line = "media.name = \"" + name + "\"";
  int count = 0;
  for (size_t at = result.out.find(line); at != std::string::npos;
       at = result.out.find(line, at + 1)) {
    ++count;
  }
  return count;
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

// Each kind of application is listed under its real pid, as our namespace knows it, with
// what it does, until it quits.
TEST_F(PulseServer, ListsAPlayingApplicationByItsRealPidUntilItQuits) {
  for (const auto& c : kLaunches) {
    const std::string name = std::string(c.prefix) + "pulseapp";
    SCOPED_TRACE(name);
    FakeMeetingApp app(folder.path(), name, StereoTone{440, 0.5, 0.5}, {}, c.launch);
    const auto process = waitForProcess(*audio, app.pid(), kPlaying);
    ASSERT_TRUE(process) << "as pid " << app.pid();
    EXPECT_NE(process->id, 0u);
    EXPECT_FALSE(process->input);
    EXPECT_EQ(process->appId, "");
    app.quit();
    EXPECT_TRUE(pollUntil([&] { return !listed(*audio, process->id); }));
  }
}

TEST_F(PulseServer, ListsEveryClientOnceInOrderAndNeverUs) {
  FakeMeetingApp app(folder.path(), "orderapp", StereoTone{440, 0.5, 0.5}, {}, kPulseApp);
  ASSERT_TRUE(waitForProcess(*audio, app.pid()));
  const auto all = audio->processes();
  ASSERT_TRUE(all);
  std::set<uint64_t> ids;
  for (const ServerProcess& process : *all) {
    EXPECT_GE(process.pid, 1);
    EXPECT_TRUE(ids.insert(process.id).second) << process.id;
  }
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(),
                             [](const auto& a, const auto& b) { return a.id < b.id; }));
  // A pid that a client claims never makes it us, our own connection included.
  EXPECT_TRUE(processesOf(*audio, ::getpid()).empty());
  app.quit();
}

TEST_F(PulseServer, AnApplicationThatRecordsIsInput) {
  FakeRecorder recorder(folder.path(), "recorderapp");
  const auto process =
      waitForProcess(*audio, recorder.pid(), [](const auto& p) { return p.input; });
  ASSERT_TRUE(process);
  EXPECT_FALSE(process->output);
}

TEST_F(PulseServer, NoticesClientsComingAndGoing) {
  std::atomic<int> notices = 0;
  audio->setProcessNotice([&] { ++notices; });
  ASSERT_TRUE(audio->processes());
  const int before = notices.load();
  FakeMeetingApp app(folder.path(), "noticedapp", StereoTone{440, 0.5, 0.5}, {}, kPulseApp);
  EXPECT_TRUE(pollUntil([&] { return notices.load() > before; }));
  ASSERT_TRUE(waitForProcess(*audio, app.pid()));
  const int whileListed = notices.load();
  app.quit();
  EXPECT_TRUE(pollUntil([&] { return notices.load() > whileListed; }));
  audio->setProcessNotice({});
}

TEST_F(PulseServer, GrantsAccessToAClientThatItLetsIn) {
  EXPECT_EQ(audio->access(), AudioSystem::Access::kGranted);
}

TEST_F(PulseServer, GlobalCaptureHearsWhatReachesTheDefaultSink) {
  FakeMeetingApp app(folder.path(), "globalapp", StereoTone{1000, kToneAmplitude, kToneAmplitude},
                     {}, kPulseApp);
  ASSERT_TRUE(waitForProcess(*audio, app.pid(), kPlaying));

  const std::string name = streamName();
  auto opened = audio->openCapture(CaptureTarget{{}, name});
  ASSERT_TRUE(opened);
  AudioCapture& capture = **opened;
  EXPECT_EQ(capture.format(), (CaptureFormat{.rate = 48000, .channels = 2}));
  EXPECT_EQ(recordStreamsNamed(name), 1);
  ToneMeter meter;
  ASSERT_EQ(capture.start(meter.block()), kAudioOK);
  EXPECT_TRUE(hearTone(meter, StereoTone{1000, kToneAmplitude, kToneAmplitude}, kMeasureFrames));
  expectClosed(capture);
  EXPECT_EQ(recordStreamsNamed(name), 0);
  app.quit();
}

TEST_F(PulseServer, AStoppedBlockNeverRunsAgain) {
  ToneMeter stopped;
  auto first = startCapture(*audio, {}, stopped);
  ASSERT_TRUE(first);
  ASSERT_TRUE(hear(stopped, 1024));
  ASSERT_EQ(first->stop(), kAudioOK);
  const size_t framesAtStop = stopped.frames();

  // A second capture is the clock: a second of audio later, the stopped block has still
  // seen nothing.
  ToneMeter clock;
  auto second = startCapture(*audio, {}, clock);
  ASSERT_TRUE(second);
  ASSERT_TRUE(hear(clock, 48000));
  EXPECT_EQ(stopped.frames(), framesAtStop);

  // Started again, it runs again.
  ASSERT_EQ(first->start(stopped.block()), kAudioOK);
  EXPECT_TRUE(hear(stopped, 1024));
  expectClosed(*first);
  expectClosed(*second);
}

// The block, and what it holds, is released by a stop, a close or the capture's end.
TEST_F(PulseServer, StopsAndClosesReleaseTheBlock) {
  enum class End { kStop, kClose, kDestroy };
  const struct {
    const char* what;
    End end;
  } cases[] = {{"stopped", End::kStop}, {"closed", End::kClose}, {"destroyed", End::kDestroy}};
  const std::string name = streamName();
  for (const auto& c : cases) {
    auto opened = audio->openCapture(CaptureTarget{{}, name});
    ASSERT_TRUE(opened) << c.what;
    auto capture = std::move(*opened);
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    ASSERT_EQ(capture->start([held](const CaptureChunk&) { ++*held; }), kAudioOK) << c.what;
    held.reset();
    EXPECT_FALSE(watch.expired()) << c.what;
    switch (c.end) {
      case End::kStop:
        EXPECT_EQ(capture->stop(), kAudioOK);
        break;
      case End::kClose:
        expectClosed(*capture);
        break;
      case End::kDestroy:
        capture.reset();
        break;
    }
    EXPECT_TRUE(watch.expired()) << c.what;
  }
  EXPECT_EQ(recordStreamsNamed(name), 0);
}

TEST_F(PulseServer, RefusesWhatItCannotDo) {
  FakeMeetingApp app(folder.path(), "refusedapp", StereoTone{440, 0.5, 0.5}, {}, kPulseApp);
  const auto known = waitForProcess(*audio, app.pid());
  ASSERT_TRUE(known);
  // Ids of no client, of one from another connection, and of one that has gone.
  const uint64_t gone = known->id;
  app.quit();
  ASSERT_TRUE(pollUntil([&] { return !listed(*audio, gone); }));
  for (const uint64_t id : {uint64_t{0x7fffffff}, known->id + (uint64_t{1} << 32), gone}) {
    const auto refused = audio->openCapture(CaptureTarget{{id}});
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error(), AudioError{kAudioNoSuchProcess}) << id;
  }

  auto opened = audio->openCapture({});
  ASSERT_TRUE(opened);
  AudioCapture& capture = **opened;
  ToneMeter meter;
  EXPECT_EQ(capture.start(nullptr), kAudioIllegal);
  ASSERT_EQ(capture.start(meter.block()), kAudioOK);
  EXPECT_EQ(capture.start(meter.block()), kAudioIllegal);  // one block at a time
  expectClosed(capture);
  EXPECT_EQ(capture.start(meter.block()), kAudioIllegal);
  const AudioCapture::Closed again = capture.close();
  EXPECT_EQ(again.status, kAudioIllegal);
  EXPECT_FALSE(again.removed);
}

// A tone client of the tests: a stream for the first frequency, one more at each SIGUSR1.
std::unique_ptr<ChildProcess> startToneClient(const std::vector<double>& frequencies,
                                              const std::string& server = {}) {
  std::vector<std::string> argv{"/usr/bin/env"};
  if (!server.empty()) argv.push_back("PULSE_SERVER=" + server);
  argv.push_back(VASKEREL_PULSE_TONE_CLIENT);
  for (const double frequency : frequencies)
    argv.push_back(std::to_string(frequency));
  return std::make_unique<ChildProcess>(argv);
}

// A capture of one application hears it alone, in its own channels, sandboxed or not, and
// hears nobody once it has gone: a stranger that plays later is never attached.
TEST_F(PulseServer, AProcessCaptureHearsItsProcessAlone) {
  for (const auto& c : kLaunches) {
    const std::string tappedName = std::string(c.prefix) + "tappedapp";
    SCOPED_TRACE(tappedName);
    FakeMeetingApp tapped(folder.path(), tappedName, StereoTone{1000, 0.6, 0.2}, {}, c.launch);
    FakeMeetingApp other(folder.path(), "untappedapp", StereoTone{440, 0.5, 0.5}, {}, kPulseApp);
    const auto process = waitForProcess(*audio, tapped.pid(), kPlaying);
    ASSERT_TRUE(process);
    ASSERT_TRUE(waitForProcess(*audio, other.pid(), kPlaying));

    const std::string name = streamName();
    auto opened = audio->openCapture(CaptureTarget{{process->id}, name});
    ASSERT_TRUE(opened) << opened.error().status;
    AudioCapture& capture = **opened;
    EXPECT_EQ(capture.format(), (CaptureFormat{.rate = 48000, .channels = 2}));
    EXPECT_EQ(recordStreamsNamed(name), 1);
    ToneMeter meter;
    ASSERT_EQ(capture.start(meter.block()), kAudioOK);
    EXPECT_TRUE(hearTone(meter, StereoTone{1000, 0.6, 0.2}, kMeasureFrames));
    for (unsigned channel : {0u, 1u}) {
      EXPECT_LT(decibels(meter.amplitude(440, kMeasureFrames, channel), kToneAmplitude), -90.0);
    }

    // Its stream ends with it; the stranger after it is never heard.
    tapped.quit();
    EXPECT_TRUE(pollUntil([&] { return recordStreamsNamed(name) == 0; }));
    FakeMeetingApp stranger(folder.path(), "strangerapp", StereoTone{700, 0.5, 0.5}, {}, kPulseApp);
    ASSERT_TRUE(waitForProcess(*audio, stranger.pid(), kPlaying));
    meter.clear();
    // A global capture is the clock: once it hears the stranger, the process capture has
    // still received nothing.
    ToneMeter clock;
    auto global = startCapture(*audio, {}, clock);
    ASSERT_TRUE(global);
    EXPECT_TRUE(hearTone(clock, 700, kToneAmplitude));
    EXPECT_EQ(meter.frames(), 0u);
    EXPECT_EQ(recordStreamsNamed(name), 0);
    expectClosed(*global);
    expectClosed(capture);
  }
}

// A process capture pointed at another set keeps the streams of a client in both sets,
// attaches those of a client that joins, and lets go of those of one that left, which is
// not heard any more though it plays on.
TEST_F(PulseServer, RetargetingKeepsTheStreamsOfTheClientsThatStay) {
  FakeMeetingApp first(folder.path(), "firstapp", StereoTone{440, 0.5, 0.5}, {}, kPulseApp);
  FakeMeetingApp second(folder.path(), "secondapp", StereoTone{1000, 0.5, 0.5}, {}, kPulseApp);
  const auto one = waitForProcess(*audio, first.pid(), kPlaying);
  const auto two = waitForProcess(*audio, second.pid(), kPlaying);
  ASSERT_TRUE(one && two);
  const std::string name = streamName();
  ToneMeter meter;
  auto capture = startCapture(*audio, CaptureTarget{{one->id}, name}, meter);
  ASSERT_TRUE(capture);
  EXPECT_TRUE(hearTone(meter, 440, kToneAmplitude));
  const auto level = [&](double frequency) {
    return decibels(meter.amplitude(frequency, 4800, 0), kToneAmplitude);
  };
  EXPECT_LT(level(1000), -90.0);

  ASSERT_EQ(capture->retarget({one->id, two->id}), kAudioOK);
  EXPECT_EQ(recordStreamsNamed(name), 2);
  EXPECT_TRUE(hearTone(meter, 1000, kToneAmplitude));
  EXPECT_NEAR(level(440), 0.0, 1.0);

  ASSERT_EQ(capture->retarget({two->id}), kAudioOK);
  ASSERT_TRUE(hear(meter, 4800));  // the mix may still hand on what it held before
  ASSERT_TRUE(hear(meter, 4800));
  EXPECT_LT(level(440), -90.0);
  EXPECT_NEAR(level(1000), 0.0, 1.0);
  EXPECT_TRUE(pollUntil([&] { return recordStreamsNamed(name) == 1; }));

  // Refused, and nothing changes: an id of nobody, an empty set, a capture of everything.
  EXPECT_EQ(capture->retarget({two->id, uint64_t{0x7fffffff}}), kAudioNoSuchProcess);
  EXPECT_EQ(capture->retarget({}), kAudioIllegal);
  ASSERT_TRUE(hear(meter, 4800));
  EXPECT_LT(level(440), -90.0);
  EXPECT_NEAR(level(1000), 0.0, 1.0);
  ToneMeter everything;
  auto global = startCapture(*audio, {}, everything);
  ASSERT_TRUE(global);
  EXPECT_EQ(global->retarget({one->id}), kAudioIllegal);
  expectClosed(*global);
  expectClosed(*capture);
  EXPECT_EQ(capture->retarget({one->id}), kAudioIllegal);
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
    return capture && hearTone(meter, 1000, kToneAmplitude);
  }

  std::unique_ptr<ChildProcess> client;
  const std::string name = streamName();
  ToneMeter meter;  // outlives the capture that feeds it
  std::unique_ptr<AudioCapture> capture;
};

// Streams that the process opens later are mixed in.
TEST_F(PulseServer, AProcessCaptureMixesTheStreamsItsProcessOpensLater) {
  TappedToneClient tapped({1000, 500});
  ASSERT_TRUE(tapped.tap(*audio));
  tapped.client->signal(SIGUSR1);
  EXPECT_TRUE(hearTone(tapped.meter, 500, kToneAmplitude));
  EXPECT_NEAR(decibels(tapped.meter.amplitude(1000, 4800, 0), kToneAmplitude), 0.0, 1.0);
  expectClosed(*tapped.capture);
}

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
    const auto outputs = pactl({"list", "source-outputs"}, socket);
    EXPECT_EQ(outputs.exitStatus, 0) << outputs.err;
    size_t count = 0;
    for (size_t at = outputs.out.find("media.name = \"Capture latency\""); at != std::string::npos;
         at = outputs.out.find("media.name = \"Capture latency\"", at + 1)) {
      ++count;
    }
    return count;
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
  EXPECT_TRUE(hearTone(tapped.meter, 1000, kToneAmplitude));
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

// Every call on a system and on a capture that its server has left.
void expectEveryCallAnswersStop(AudioSystem& audio, AudioCapture* capture, const char* when) {
  const auto listed = audio.processes();
  ASSERT_FALSE(listed) << when;
  EXPECT_EQ(listed.error(), AudioError{kAudioNotRunning}) << when;
  const auto opened = audio.openCapture({});
  ASSERT_FALSE(opened) << when;
  EXPECT_EQ(opened.error(), AudioError{kAudioNotRunning}) << when;
  EXPECT_EQ(audio.access(), AudioSystem::Access::kUnreachable) << when;
  if (capture != nullptr) {
    EXPECT_EQ(capture->start([](const CaptureChunk&) {}), kAudioNotRunning) << when;
    EXPECT_EQ(capture->stop(), kAudioNotRunning) << when;
  }
}

TEST(PulseWithoutServer, EveryCallAnswersStop) {
  TempDir empty;  // no server's socket in it
  auto audio = makePulseAudioSystem({.server = "unix:" + (empty.path() / "native").string()});
  for (const char* round : {"first", "within the retry interval"}) {
    expectEveryCallAnswersStop(*audio, nullptr, round);
  }
}

TEST(PulseRestart, CallsFailWhileTheServerIsDownAndWorkAfterwards) {
  TempDir runtime;
  // The runner of the PipeWire instances serves this script too.
  testing::HeadlessPipeWire server(VASKEREL_PULSE_HEADLESS, runtime.path());
  ASSERT_TRUE(server.start());
  const std::string dir = runtime.path().string();
  const std::string socket = "unix:" + dir + "/pulse/native";
  auto audio = makePulseAudioSystem({.server = socket});
  TempDir folder;
  auto app = std::make_unique<FakeMeetingApp>(folder.path(), "restartapp",
                                              StereoTone{440, 0.5, 0.5}, dir, kPulseApp);
  const auto before = waitForProcess(*audio, app->pid(), kPlaying);
  ASSERT_TRUE(before);
  ToneMeter meter;
  auto capture = startCapture(*audio, {}, meter);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(hear(meter));
  // Kept through the restart: a global capture records on the new server by itself, one of
  // processes stays dead.
  ToneMeter keptMeter;
  auto kept = startCapture(*audio, {}, keptMeter);
  ASSERT_TRUE(kept);
  ToneMeter processMeter;
  auto process = startCapture(*audio, CaptureTarget{{before->id}}, processMeter);
  ASSERT_TRUE(process);

  app->quit();
  ASSERT_TRUE(server.stop());
  EXPECT_TRUE(pollUntil([&] {
    const auto listed = audio->processes();
    return !listed && listed.error().status == kAudioNotRunning;
  }));
  expectEveryCallAnswersStop(*audio, capture.get(), "while down");
  const AudioCapture::Closed dead = capture->close();
  EXPECT_EQ(dead.status, kAudioNotRunning);
  EXPECT_FALSE(dead.removed);

  ASSERT_TRUE(server.start());
  EXPECT_TRUE(pollUntil([&] { return audio->processes().ok(); }, std::chrono::seconds(20)));
  // A new connection, new ids, though the new server counts its clients from the start.
  app = std::make_unique<FakeMeetingApp>(folder.path(), "restartapp", StereoTone{440, 0.5, 0.5},
                                         dir, kPulseApp);
  const auto after = waitForProcess(*audio, app->pid(), kPlaying);
  ASSERT_TRUE(after);
  EXPECT_NE(after->id, before->id);
  EXPECT_EQ(audio->access(), AudioSystem::Access::kGranted);
  keptMeter.clear();
  EXPECT_TRUE(hearTone(keptMeter, 440, kToneAmplitude));
  EXPECT_EQ(kept->stop(), kAudioOK);
  expectClosed(*kept);
  EXPECT_EQ(process->start([](const CaptureChunk&) {}), kAudioNotRunning);
  EXPECT_EQ(process->close().status, kAudioNotRunning);
  ToneMeter again;
  auto fresh = startCapture(*audio, {}, again);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(hearTone(again, 440, kToneAmplitude));
  expectClosed(*fresh);
  app->quit();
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
  EXPECT_TRUE(hearTone(meter, 1000, kToneAmplitude));
  // The server converts what the new sink plays to what the capture delivered before.
  EXPECT_EQ(capture->format(), format);
  expectClosed(*capture);
  app.quit();
}

// A capture that outlives its audio system answers, and ends, without it.
TEST(PulseLifetime, ACaptureThatOutlivesTheSystemAnswersStop) {
  ASSERT_NE(::getenv("PULSE_SERVER"), nullptr) << "run through ctest";
  auto audio = makePulseAudioSystem();
  const std::string name = streamName();
  auto opened = audio->openCapture(CaptureTarget{{}, name});
  ASSERT_TRUE(opened);
  auto capture = std::move(*opened);
  ToneMeter meter;
  ASSERT_EQ(capture->start(meter.block()), kAudioOK);
  audio.reset();
  EXPECT_EQ(capture->stop(), kAudioNotRunning);
  EXPECT_EQ(capture->close().status, kAudioNotRunning);
  // The system's end closed our connection, and the server drops its streams with it.
  EXPECT_TRUE(pollUntil([&] { return recordStreamsNamed(name) == 0; }));
}

}  // namespace
}  // namespace vaskerel
