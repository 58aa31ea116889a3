// The PipeWire backend against a real server: the private headless instance that CTest
// starts for this suite (found through PIPEWIRE_RUNTIME_DIR), and, for the restart and
// no-server cases, instances and folders of the tests' own.
#include "backends/pipewire/pipewire_audio_system.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "backends/pipewire/capture_stream.h"
#include "support/pipewire_support.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace vaskerel {
namespace {

// libpulse, ours and that of the PulseAudio applications we start, keeps a cookie under
// HOME: a home of these tests' own, so that the user's is never written.
const testing::TempDir kHome;
[[maybe_unused]] const bool kHomeSet = ::setenv("HOME", kHome.path().c_str(), 1) == 0;
// CTest names the private server's folder; a remote named by the user's environment would
// win over it.
[[maybe_unused]] const bool kRemoteUnset = ::unsetenv("PIPEWIRE_REMOTE") == 0;

using testing::AppLaunch;
using testing::decibels;
using testing::FakeMeetingApp;
using testing::pollUntil;
using testing::TempDir;
using testing::ToneMeter;

constexpr double kToneAmplitude = 0.5;
constexpr size_t kMeasureFrames = 24000;  // half a second at 48 kHz
// Below this a tone is absent, not merely quiet.
constexpr double kAbsentDb = -90;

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
  pollUntil([&] {
    const auto clients = processesOf(audio, pid);
    found.reset();
    if (!clients.empty() && (!ready || ready(clients.front()))) found = clients.front();
    return found.has_value();
  });
  return found;
}

bool listed(AudioSystem& audio, uint64_t id) {
  const auto all = audio.processes();
  return all && std::any_of(all->begin(), all->end(),
                            [&](const ServerProcess& process) { return process.id == id; });
}

const auto kPlaying = [](const ServerProcess& process) { return process.output; };

CaptureTarget targetOf(std::vector<uint64_t> processes) {
  return CaptureTarget{std::move(processes)};
}

// Opens a capture of `target` and starts it into `meter`; null with a test failure when
// either step fails.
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
  return pollUntil([&] { return meter.frames() >= frames; });
}

// The level of `frequency` in everything the meter kept, in dB of full scale; below
// kAbsentDb when nothing came at all.
double levelOfAll(const ToneMeter& meter, double frequency) {
  const size_t frames = meter.frames();
  if (frames < 2) return kAbsentDb - 1;
  return decibels(meter.amplitude(frequency, frames, 0), 1.0);
}

// Our objects in the server: the capture nodes, their ports, and links to them.
struct OurObjects {
  size_t nodes = 0;
  size_t ports = 0;
  size_t links = 0;
};

OurObjects findOurObjects(const std::string& runtimeDir = {}) {
  const auto graph = testing::dumpGraph(runtimeDir);
  const auto nodes = testing::nodesNamedWith(graph, pipewire::kCaptureNodeName);
  const auto around = testing::neighbourhoodOf(graph, nodes);
  return {nodes.size(), around.ports, around.links};
}

class PipeWireServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never the user's instance: CTest names the private one.
    ASSERT_NE(::getenv("PIPEWIRE_RUNTIME_DIR"), nullptr) << "run through ctest";
  }

  std::unique_ptr<AudioSystem> audio = makePipeWireAudioSystem();
  TempDir folder;
};

TEST_F(PipeWireServer, ListsAPlayingApplicationUntilItQuits) {
  FakeMeetingApp app(folder.path(), "meetingapp", 440, kToneAmplitude);
  const auto process = waitForProcess(*audio, app.pid(), kPlaying);
  ASSERT_TRUE(process);
  EXPECT_NE(process->id, 0u);
  EXPECT_FALSE(process->input);
  EXPECT_EQ(process->appId, "");

  app.quit();
  EXPECT_TRUE(pollUntil([&] { return !listed(*audio, process->id); }));
}

TEST_F(PipeWireServer, ListsEveryClientWithAPidOnceAndInOrder) {
  const auto all = audio->processes();
  ASSERT_TRUE(all);
  std::set<uint64_t> ids;
  for (const ServerProcess& process : *all) {
    EXPECT_GE(process.pid, 1);
    EXPECT_TRUE(ids.insert(process.id).second) << process.id;
  }
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(),
                             [](const auto& a, const auto& b) { return a.id < b.id; }));
  // The session manager, pipewire-pulse and we are clients with pids.
  EXPECT_GE(all->size(), 3u);
  EXPECT_FALSE(processesOf(*audio, ::getpid()).empty());
}

// Each kind of application is listed under its real pid, as our namespace knows it.
TEST_F(PipeWireServer, ListsEachKindOfApplicationByItsRealPid) {
  using Api = AppLaunch::Api;
  const struct {
    const char* name;
    AppLaunch launch;
  } cases[] = {{"nativeapp", {Api::kNative, false}},
               {"nsnativeapp", {Api::kNative, true}},
               {"pulseapp", {Api::kPulse, false}},
               {"nspulseapp", {Api::kPulse, true}}};
  for (const auto& c : cases) {
    FakeMeetingApp app(folder.path(), c.name, testing::StereoTone{440, 0.5, 0.5}, {}, c.launch);
    const auto process = waitForProcess(*audio, app.pid(), kPlaying);
    EXPECT_TRUE(process) << c.name << " as pid " << app.pid();
    app.quit();
  }
}

// Our own capture streams do not make us an application that records.
TEST_F(PipeWireServer, OurCapturesDoNotCountAsInput) {
  FakeMeetingApp app(folder.path(), "inputcheck", 440, kToneAmplitude);
  ASSERT_TRUE(waitForProcess(*audio, app.pid(), kPlaying));
  ToneMeter meter;
  auto capture = startCapture(*audio, {}, meter);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(hear(meter, 1024));
  const auto own = processesOf(*audio, ::getpid());
  ASSERT_FALSE(own.empty());
  for (const ServerProcess& process : own) {
    EXPECT_FALSE(process.input);
  }
  expectClosed(*capture);
}

TEST_F(PipeWireServer, ProcessCaptureHearsOnlyTheCapturedApplication) {
  FakeMeetingApp captured(folder.path(), "capturedapp", 440, kToneAmplitude);
  FakeMeetingApp other(folder.path(), "otherapp", 1000, kToneAmplitude);
  const auto target = waitForProcess(*audio, captured.pid(), kPlaying);
  ASSERT_TRUE(target);
  ASSERT_TRUE(waitForProcess(*audio, other.pid(), kPlaying));

  auto opened = audio->openCapture(CaptureTarget{{target->id}, "Meeting tap"});
  ASSERT_TRUE(opened);
  AudioCapture& capture = **opened;
  EXPECT_EQ(capture.format(), (CaptureFormat{.rate = 48000, .channels = 2, .interleaved = false}));
  // Mixers show the stream by the name the caller gave it.
  std::vector<std::string> descriptions;
  for (const auto& object : testing::dumpGraph()) {
    const auto props =
        object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
    if (props.value("node.name", "") == pipewire::kCaptureNodeName) {
      descriptions.push_back(props.value("node.description", ""));
    }
  }
  EXPECT_EQ(descriptions, std::vector<std::string>{"Meeting tap"});
  ToneMeter meter;
  ASSERT_EQ(capture.start(meter.block()), kAudioOK);
  ASSERT_TRUE(hear(meter));
  for (unsigned channel : {0u, 1u}) {
    const double heard = meter.amplitude(440, kMeasureFrames, channel);
    EXPECT_NEAR(decibels(heard, kToneAmplitude), 0.0, 1.0) << "channel " << channel;
    EXPECT_LT(decibels(meter.amplitude(1000, kMeasureFrames, channel), kToneAmplitude), -60.0)
        << "channel " << channel;
  }
  const OurObjects whileRunning = findOurObjects();
  EXPECT_EQ(whileRunning.nodes, 1u);
  EXPECT_GE(whileRunning.ports, 2u);  // its inputs, and monitor outputs of its own
  EXPECT_EQ(whileRunning.links, 2u);

  expectClosed(capture);
  const OurObjects afterwards = findOurObjects();
  EXPECT_EQ(afterwards.nodes + afterwards.ports + afterwards.links, 0u);
}

TEST_F(PipeWireServer, GlobalCaptureHearsWhatReachesTheDefaultSink) {
  FakeMeetingApp first(folder.path(), "firstapp", 440, kToneAmplitude);
  FakeMeetingApp second(folder.path(), "secondapp", 1000, kToneAmplitude);
  ASSERT_TRUE(waitForProcess(*audio, first.pid(), kPlaying));
  ASSERT_TRUE(waitForProcess(*audio, second.pid(), kPlaying));

  ToneMeter meter;
  auto capture = startCapture(*audio, {}, meter);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(hear(meter));
  for (const double frequency : {440.0, 1000.0}) {
    EXPECT_NEAR(decibels(meter.amplitude(frequency, kMeasureFrames, 0), kToneAmplitude), 0.0, 1.0)
        << frequency << " Hz";
  }
  EXPECT_EQ(findOurObjects().nodes, 1u);
  expectClosed(*capture);
  const OurObjects afterwards = findOurObjects();
  EXPECT_EQ(afterwards.nodes + afterwards.ports + afterwards.links, 0u);
}

TEST_F(PipeWireServer, LinksStreamsThatACapturedApplicationOpensLater) {
  auto client = testing::startToneClient(VASKEREL_TONE_CLIENT, {440, 1000});
  const auto target = waitForProcess(*audio, client->pid(), kPlaying);
  ASSERT_TRUE(target);
  ToneMeter meter;
  auto capture = startCapture(*audio, targetOf({target->id}), meter);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(hear(meter));
  EXPECT_LT(decibels(meter.amplitude(1000, kMeasureFrames, 0), kToneAmplitude), -60.0);

  client->signal(SIGUSR1);  // opens the 1000 Hz stream
  EXPECT_TRUE(pollUntil([&] {
    return hear(meter) &&
           std::abs(decibels(meter.amplitude(1000, kMeasureFrames, 0), kToneAmplitude)) < 1.0;
  }));
  EXPECT_NEAR(decibels(meter.amplitude(440, kMeasureFrames, 0), kToneAmplitude), 0.0, 1.0);
  expectClosed(*capture);
}

// The captured application quits; strangers start one after another, the first of them
// most likely with its freed client id. None is linked or heard.
TEST_F(PipeWireServer, AStrangerIsNeverHeardAfterTheCapturedApplicationQuits) {
  auto captured =
      std::make_unique<FakeMeetingApp>(folder.path(), "leavingapp", 1000, kToneAmplitude);
  const auto target = waitForProcess(*audio, captured->pid(), kPlaying);
  ASSERT_TRUE(target);
  ToneMeter meter;
  auto capture = startCapture(*audio, targetOf({target->id}), meter);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(hear(meter));
  EXPECT_NEAR(decibels(meter.amplitude(1000, kMeasureFrames, 0), kToneAmplitude), 0.0, 1.0);
  captured->quit();
  ASSERT_TRUE(pollUntil([&] { return !listed(*audio, target->id); }));

  for (int round = 0; round < 3; ++round) {
    meter.clear();
    FakeMeetingApp stranger(folder.path(), "strangerapp", 440, kToneAmplitude);
    const auto strange = waitForProcess(*audio, stranger.pid(), kPlaying);
    ASSERT_TRUE(strange) << "round " << round;
    // A capture of the stranger is the clock: once half a second of it has come, links
    // into the first capture would long have been made.
    ToneMeter clock;
    auto clockCapture = startCapture(*audio, targetOf({strange->id}), clock);
    ASSERT_TRUE(clockCapture);
    ASSERT_TRUE(hear(clock));
    const auto graph = testing::dumpGraph();
    EXPECT_EQ(testing::linksBetween(graph, testing::nodesOfProcess(graph, stranger.pid()),
                                    testing::nodesNamedWith(graph, pipewire::kCaptureNodeName)),
              2u)
        << "round " << round << ": only the clock's two";
    EXPECT_LT(levelOfAll(meter, 440), kAbsentDb) << "round " << round;
    expectClosed(*clockCapture);
    stranger.quit();
  }
  expectClosed(*capture);
}

// Two applications that play, at 440 Hz and at 1000 Hz.
class TwoApplications : public PipeWireServer {
 protected:
  void SetUp() override {
    PipeWireServer::SetUp();
    one = waitForProcess(*audio, first.pid(), kPlaying);
    two = waitForProcess(*audio, second.pid(), kPlaying);
    ASSERT_TRUE(one && two);
  }

  FakeMeetingApp first{folder.path(), "firstapp", 440, kToneAmplitude};
  FakeMeetingApp second{folder.path(), "secondapp", 1000, kToneAmplitude};
  std::optional<ServerProcess> one;
  std::optional<ServerProcess> two;
};

// Each captured client has a stream of its own, linked from that client alone, and the
// capture hands on the sum of them.
TEST_F(TwoApplications, EachCapturedClientHasAStreamOfItsOwn) {
  ToneMeter meter;
  auto capture = startCapture(*audio, targetOf({one->id, two->id}), meter);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(hear(meter));
  for (const double frequency : {440.0, 1000.0}) {
    EXPECT_NEAR(decibels(meter.amplitude(frequency, kMeasureFrames, 0), kToneAmplitude), 0.0, 1.0)
        << frequency << " Hz";
  }
  const auto graph = testing::dumpGraph();
  const auto ours = testing::nodesNamedWith(graph, pipewire::kCaptureNodeName);
  ASSERT_EQ(ours.size(), 2u);
  const auto firstNodes = testing::nodesOfProcess(graph, first.pid());
  const auto secondNodes = testing::nodesOfProcess(graph, second.pid());
  for (const int node : ours) {
    const size_t fromFirst = testing::linksBetween(graph, firstNodes, {node});
    const size_t fromSecond = testing::linksBetween(graph, secondNodes, {node});
    EXPECT_EQ(std::min(fromFirst, fromSecond), 0u) << "node " << node;
    EXPECT_EQ(std::max(fromFirst, fromSecond), 2u) << "node " << node;
  }
  expectClosed(*capture);
  const OurObjects afterwards = findOurObjects();
  EXPECT_EQ(afterwards.nodes + afterwards.ports + afterwards.links, 0u);
}

// A process capture pointed at another set goes on without a break: the clients that join
// are heard, a client in both sets keeps its stream, and one that left is not heard any
// more even though it plays on.
TEST_F(TwoApplications, RetargetingKeepsTheStreamsOfClientsThatStayAndHearsTheNewSetOnly) {
  ToneMeter meter;
  auto capture = startCapture(*audio, targetOf({one->id}), meter);
  ASSERT_TRUE(capture);
  const auto nodes = [] {
    const auto graph = testing::dumpGraph();
    return testing::nodesNamedWith(graph, pipewire::kCaptureNodeName);
  };
  const auto firstNode = nodes();
  ASSERT_EQ(firstNode.size(), 1u);
  const auto levels = [&] {
    EXPECT_TRUE(hear(meter));
    return std::pair{decibels(meter.amplitude(440, kMeasureFrames, 0), kToneAmplitude),
                     decibels(meter.amplitude(1000, kMeasureFrames, 0), kToneAmplitude)};
  };
  auto [low, high] = levels();
  EXPECT_NEAR(low, 0.0, 1.0);
  EXPECT_LT(high, -60.0);

  ASSERT_EQ(capture->retarget({one->id, two->id}), kAudioOK);
  const auto both = nodes();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(both.contains(*firstNode.begin()));
  hear(meter);  // what was on its way before
  std::tie(low, high) = levels();
  EXPECT_NEAR(low, 0.0, 1.0);
  EXPECT_NEAR(high, 0.0, 1.0);

  ASSERT_EQ(capture->retarget({two->id}), kAudioOK);
  auto secondNode = both;
  secondNode.erase(*firstNode.begin());
  EXPECT_EQ(nodes(), secondNode);
  const auto graph = testing::dumpGraph();
  EXPECT_EQ(testing::linksBetween(graph, testing::nodesOfProcess(graph, first.pid()), secondNode),
            0u);
  std::tie(low, high) = levels();
  EXPECT_LT(low, -60.0);
  EXPECT_NEAR(high, 0.0, 1.0);

  // Refused, and nothing changes: an id of nobody, an empty set, a capture of everything.
  EXPECT_EQ(capture->retarget({two->id, two->id + 100000}), kAudioNoSuchProcess);
  EXPECT_EQ(capture->retarget({}), kAudioIllegal);
  EXPECT_EQ(nodes(), secondNode);
  std::tie(low, high) = levels();
  EXPECT_LT(low, -60.0);
  EXPECT_NEAR(high, 0.0, 1.0);
  ToneMeter everything;
  auto global = startCapture(*audio, {}, everything);
  ASSERT_TRUE(global);
  EXPECT_EQ(global->retarget({one->id}), kAudioIllegal);
  expectClosed(*global);
  expectClosed(*capture);
  EXPECT_EQ(capture->retarget({one->id}), kAudioIllegal);
}

TEST_F(PipeWireServer, AStoppedBlockNeverRunsAgain) {
  FakeMeetingApp app(folder.path(), "stopperapp", 440, kToneAmplitude);
  const auto target = waitForProcess(*audio, app.pid(), kPlaying);
  ASSERT_TRUE(target);
  ToneMeter stopped;
  auto first = startCapture(*audio, targetOf({target->id}), stopped);
  ASSERT_TRUE(first);
  ASSERT_TRUE(hear(stopped, 1024));
  ASSERT_EQ(first->stop(), kAudioOK);
  const size_t framesAtStop = stopped.frames();

  // A second capture of the same application is the clock: a second of its audio later,
  // the stopped block has still seen nothing.
  ToneMeter clock;
  auto second = startCapture(*audio, targetOf({target->id}), clock);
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
TEST_F(PipeWireServer, StopsAndClosesReleaseTheBlock) {
  enum class End { kStop, kClose, kDestroy };
  const struct {
    const char* what;
    End end;
  } cases[] = {{"stopped", End::kStop}, {"closed", End::kClose}, {"destroyed", End::kDestroy}};
  for (const auto& c : cases) {
    auto opened = audio->openCapture({});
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
  EXPECT_EQ(findOurObjects().nodes, 0u);
}

// A block that does not return within the stop's deadline: stop and close answer, and
// neither the block nor what it holds is freed under it, so that it can still return
// safely (the address sanitizer sees any use after free).
TEST_F(PipeWireServer, ABlockThatDoesNotReturnOutlivesStopAndClose) {
  FakeMeetingApp app(folder.path(), "wedgedapp", 440, kToneAmplitude);
  const auto target = waitForProcess(*audio, app.pid(), kPlaying);
  ASSERT_TRUE(target);
  struct Wedge {
    std::atomic<bool> inside = false;
    std::atomic<bool> released = false;
    std::atomic<int> returned = 0;
  };
  // Lets the block go however the test ends, so that the data thread never stays stuck.
  struct Release {
    std::shared_ptr<Wedge> wedge = std::make_shared<Wedge>();
    void operator()() const {
      wedge->released = true;
      wedge->released.notify_all();
    }
    ~Release() { (*this)(); }
  } release;
  auto held = std::make_shared<int>(0);  // stands for what the block holds: the FIFO
  const std::weak_ptr<int> watch = held;

  auto opened = audio->openCapture(targetOf({target->id}));
  ASSERT_TRUE(opened);
  AudioCapture& capture = **opened;
  CaptureCallback wedged = [wedge = release.wedge, held](const CaptureChunk&) {
    wedge->inside = true;
    wedge->released.wait(false);
    ++*held;
    ++wedge->returned;
  };
  held.reset();
  ASSERT_EQ(capture.start(std::move(wedged)), kAudioOK);
  ASSERT_TRUE(pollUntil([&] { return release.wedge->inside.load(); }));

  EXPECT_EQ(capture.stop(), kAudioFailed);
  ASSERT_FALSE(watch.expired());
  const AudioCapture::Closed closed = capture.close();
  EXPECT_EQ(closed.status, kAudioFailed);
  EXPECT_FALSE(closed.removed);
  ASSERT_FALSE(watch.expired());

  release();
  EXPECT_TRUE(pollUntil([&] { return release.wedge->returned.load() > 0; }));
}

TEST_F(PipeWireServer, RefusesWhatItCannotDo) {
  FakeMeetingApp app(folder.path(), "refusedapp", 440, kToneAmplitude);
  const auto known = waitForProcess(*audio, app.pid());
  ASSERT_TRUE(known);
  // Ids that name no client: never one, a bare serial, and a known one with a stranger.
  for (const auto& target : {targetOf({0xFFFFFF0u}), targetOf({known->id & 0xFFFFFFFFFFu}),
                             targetOf({known->id, known->id + 100000})}) {
    const auto refused = audio->openCapture(target);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AudioError{kAudioNoSuchProcess});
  }
  EXPECT_EQ(findOurObjects().nodes, 0u);

  auto opened = audio->openCapture(targetOf({known->id}));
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

TEST_F(PipeWireServer, GrantsAccessToAnUnrestrictedClient) {
  EXPECT_EQ(audio->access(), AudioSystem::Access::kGranted);
}

TEST_F(PipeWireServer, NoticesClientsComingAndGoing) {
  std::atomic<int> notices = 0;
  audio->setProcessNotice([&] { ++notices; });
  ASSERT_TRUE(audio->processes());
  const int before = notices.load();
  FakeMeetingApp app(folder.path(), "noticedapp", 440, kToneAmplitude);
  EXPECT_TRUE(pollUntil([&] { return notices.load() > before; }));
  ASSERT_TRUE(waitForProcess(*audio, app.pid()));
  const int listed = notices.load();
  app.quit();
  EXPECT_TRUE(pollUntil([&] { return notices.load() > listed; }));
  audio->setProcessNotice({});
}

// Every call on a system and on a capture that its server has left.
void expectEveryCallAnswersStop(AudioSystem& audio, AudioCapture* capture, const char* when) {
  const auto listed = audio.processes();
  ASSERT_FALSE(listed) << when;
  EXPECT_EQ(listed.error(), AudioError{kAudioNotRunning}) << when;
  for (const auto& target : {targetOf({}), targetOf({1})}) {
    const auto opened = audio.openCapture(target);
    ASSERT_FALSE(opened) << when;
    EXPECT_EQ(opened.error(), AudioError{kAudioNotRunning}) << when;
  }
  EXPECT_EQ(audio.access(), AudioSystem::Access::kUnreachable) << when;
  if (capture != nullptr) {
    EXPECT_EQ(capture->start([](const CaptureChunk&) {}), kAudioNotRunning) << when;
    EXPECT_EQ(capture->stop(), kAudioNotRunning) << when;
  }
}

TEST(PipeWireWithoutServer, EveryCallAnswersStop) {
  TempDir empty;  // no server's socket in it
  auto audio = makePipeWireAudioSystem({.remote = (empty.path() / "pipewire-0").string()});
  for (const char* round : {"first", "within the retry interval"}) {
    expectEveryCallAnswersStop(*audio, nullptr, round);
  }
}

TEST(PipeWireRestart, CallsFailWhileTheServerIsDownAndWorkAfterwards) {
  TempDir runtime;
  testing::HeadlessPipeWire server(VASKEREL_PIPEWIRE_HEADLESS, runtime.path());
  ASSERT_TRUE(server.start());
  const std::string dir = runtime.path().string();
  auto audio = makePipeWireAudioSystem({.remote = server.socket()});
  TempDir folder;
  auto app =
      std::make_unique<FakeMeetingApp>(folder.path(), "restartapp", 440, kToneAmplitude, dir);
  const auto target = waitForProcess(*audio, app->pid(), kPlaying);
  ASSERT_TRUE(target);

  ToneMeter globalMeter;
  auto global = startCapture(*audio, {}, globalMeter);
  ASSERT_TRUE(global);
  ToneMeter processMeter;
  auto process = startCapture(*audio, targetOf({target->id}), processMeter);
  ASSERT_TRUE(process);
  ASSERT_TRUE(hear(globalMeter));
  ASSERT_TRUE(hear(processMeter));
  const auto ownBefore = processesOf(*audio, ::getpid());
  ASSERT_FALSE(ownBefore.empty());

  app->quit();
  ASSERT_TRUE(server.stop());
  EXPECT_TRUE(pollUntil([&] {
    const auto listed = audio->processes();
    return !listed && listed.error().status == kAudioNotRunning;
  }));
  expectEveryCallAnswersStop(*audio, process.get(), "while down");

  ASSERT_TRUE(server.start());
  EXPECT_TRUE(pollUntil([&] { return audio->processes().ok(); }));
  // A new connection, new ids: one from before names nobody, though the new server
  // counts its serials from the start again.
  const auto ownAfter = processesOf(*audio, ::getpid());
  ASSERT_FALSE(ownAfter.empty());
  EXPECT_NE(ownAfter.front().id, ownBefore.front().id);
  const auto stale = audio->openCapture(targetOf({target->id}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), AudioError{kAudioNoSuchProcess});
  // The process capture died with the old server.
  EXPECT_EQ(process->start(processMeter.block()), kAudioNotRunning);
  const AudioCapture::Closed dead = process->close();
  EXPECT_EQ(dead.status, kAudioNotRunning);
  EXPECT_FALSE(dead.removed);

  // The global capture re-armed itself: a new application is heard through it.
  app = std::make_unique<FakeMeetingApp>(folder.path(), "restartapp", 440, kToneAmplitude, dir);
  EXPECT_TRUE(pollUntil(
      [&] {
        return hear(globalMeter, 4800) &&
               std::abs(decibels(globalMeter.amplitude(440, 4800, 0), kToneAmplitude)) < 1.0;
      },
      std::chrono::seconds(15)));
  expectClosed(*global);
  EXPECT_EQ(findOurObjects(dir).nodes, 0u);
  app->quit();
}

// The server's access module applies `rule` (access.restricted or access.rejected) to
// this test program. A restricted client waits until the session manager gives it
// permissions, which it does: read and use of every object; a rejected one is turned away.
TEST(PipeWireAccess, FollowsWhatTheServerLetsUsDo) {
  std::ifstream cmdline("/proc/self/cmdline");
  std::string program;  // the access module compares the command's first word
  std::getline(cmdline, program, '\0');
  std::ifstream defaults("/usr/share/pipewire/pipewire.conf");
  std::stringstream text;
  text << defaults.rdbuf();
  const std::string config = text.str();
  const std::string placeholder = "#access.restricted = [ ]";
  ASSERT_NE(config.find(placeholder), std::string::npos) << "PipeWire's default configuration";

  const struct {
    const char* rule;
    AudioSystem::Access access;
  } cases[] = {{"access.restricted", AudioSystem::Access::kGranted},
               {"access.rejected", AudioSystem::Access::kDenied}};
  for (const auto& c : cases) {
    TempDir runtime;
    std::filesystem::create_directories(runtime.path() / "config/pipewire");
    std::string ours = config;
    ours.replace(ours.find(placeholder), placeholder.size(),
                 std::string(c.rule) + " = [ \"" + program + "\" ]");
    std::ofstream(runtime.path() / "config/pipewire/pipewire.conf") << ours;
    testing::HeadlessPipeWire server(VASKEREL_PIPEWIRE_HEADLESS, runtime.path());
    ASSERT_TRUE(server.start()) << c.rule;
    auto audio = makePipeWireAudioSystem({.remote = server.socket()});
    EXPECT_EQ(audio->access(), c.access) << c.rule;
    if (c.access != AudioSystem::Access::kGranted) {
      const auto listed = audio->processes();
      ASSERT_FALSE(listed) << c.rule;
      EXPECT_EQ(listed.error(), AudioError{kAudioNotRunning});
      continue;
    }
    // Granted is what it says: a process capture hears the application.
    TempDir folder;
    FakeMeetingApp app(folder.path(), "grantedapp", 440, kToneAmplitude, runtime.path().string());
    const auto target = waitForProcess(*audio, app.pid(), kPlaying);
    ASSERT_TRUE(target) << c.rule;
    ToneMeter meter;
    auto capture = startCapture(*audio, targetOf({target->id}), meter);
    ASSERT_TRUE(capture);
    ASSERT_TRUE(hear(meter));
    EXPECT_NEAR(decibels(meter.amplitude(440, kMeasureFrames, 0), kToneAmplitude), 0.0, 1.0);
    expectClosed(*capture);
    app.quit();
  }
}

// A capture that outlives its audio system answers, and ends, without it.
TEST(PipeWireLifetime, ACaptureThatOutlivesTheSystemAnswersStop) {
  ASSERT_NE(::getenv("PIPEWIRE_RUNTIME_DIR"), nullptr) << "run through ctest";
  auto audio = makePipeWireAudioSystem();
  auto opened = audio->openCapture({});
  ASSERT_TRUE(opened);
  auto capture = std::move(*opened);
  ToneMeter meter;
  ASSERT_EQ(capture->start(meter.block()), kAudioOK);
  audio.reset();
  EXPECT_EQ(capture->stop(), kAudioNotRunning);
  EXPECT_EQ(capture->close().status, kAudioNotRunning);
  EXPECT_EQ(findOurObjects().nodes, 0u);
}

}  // namespace
}  // namespace vaskerel
