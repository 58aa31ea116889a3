// What every audio server does through the AudioSystem interface, the same cases on each:
// the simulated server that the layers above are tested with, a private PipeWire and a
// private PulseAudio (the instances CTest starts, and instances of the tests' own for the
// restart). What only one server does is tested beside its backend.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>

#include "backends/contract/servers_under_test.h"
#include "support/audio_checks.h"
#include "support/poll.h"

namespace vaskerel::testing {
namespace {

// Below this a tone is absent, not merely quiet.
constexpr double kAbsentDb = -90;

template <typename Server>
class AudioSystemContract : public ::testing::Test {
 protected:
  // One server for the whole suite: the tests that need a fresh one start their own.
  static void SetUpTestSuite() { shared_ = Server::kind().shared(); }
  static void TearDownTestSuite() { shared_.reset(); }
  void SetUp() override { ASSERT_TRUE(shared_) << Server::kFacts.name << ": run through ctest"; }

  ServerUnderTest& server() { return *shared_; }
  AudioSystem& audio() { return shared_->audio(); }
  std::unique_ptr<PlayingClient> play(const std::string& name, double frequency,
                                      double left = kToneAmplitude, double right = kToneAmplitude) {
    return shared_->play(name, StereoTone{frequency, left, right},
                         Server::kind().applications().front());
  }
  // A name of this test's own for our capture streams, so that the server's list shows them.
  static std::string streamName() {
    return "contract-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  CaptureTarget named(std::vector<uint64_t> processes) const {
    return CaptureTarget{std::move(processes), streamName()};
  }
  // An application that plays `frequency`, once listed, and a started capture of it alone
  // into `meter` (which outlives the capture); null members with a test failure when a step
  // fails.
  struct Tapped {
    std::unique_ptr<PlayingClient> app;
    std::optional<ServerProcess> process = {};
    std::unique_ptr<AudioCapture> capture = {};
  };
  // Two applications that play, "firstapp" and "secondapp", once both are listed.
  struct TwoApps {
    std::unique_ptr<PlayingClient> first;
    std::unique_ptr<PlayingClient> second;
    std::optional<ServerProcess> one = {};
    std::optional<ServerProcess> two = {};
  };
  TwoApps playTwo(double firstFrequency, double secondFrequency) {
    TwoApps apps{play("firstapp", firstFrequency), play("secondapp", secondFrequency)};
    apps.one = waitForProcess(audio(), apps.first->pid(), kPlaying);
    apps.two = waitForProcess(audio(), apps.second->pid(), kPlaying);
    return apps;
  }
  Tapped tap(const std::string& name, double frequency, ToneMeter& meter) {
    Tapped tapped{play(name, frequency)};
    tapped.process = waitForProcess(audio(), tapped.app->pid(), kPlaying);
    EXPECT_TRUE(tapped.process) << name << " is not listed";
    if (tapped.process) tapped.capture = startCapture(audio(), named({tapped.process->id}), meter);
    return tapped;
  }

 private:
  static inline std::unique_ptr<ServerUnderTest> shared_;
};

struct ServerNames {
  template <typename Server>
  static std::string GetName(int) {
    return Server::kFacts.name;
  }
};
using Servers = ::testing::Types<SimServer, PipeWireServer, PulseServer>;
TYPED_TEST_SUITE(AudioSystemContract, Servers, ServerNames);

// Every call on a system, and on a capture, that its server has left.
void expectEveryCallRepliesNotRunning(AudioSystem& audio, AudioCapture* capture, const char* when) {
  const auto listed = audio.processes();
  ASSERT_FALSE(listed) << when;
  EXPECT_EQ(listed.error(), AudioError{kAudioNotRunning}) << when;
  for (const auto& target : {CaptureTarget{}, CaptureTarget{{1}}}) {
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

// ---- Clients

// Each kind of application is listed under its real pid, as our namespace knows it, with
// what it does, until it quits.
TYPED_TEST(AudioSystemContract, ListsEachKindOfApplicationByItsRealPidUntilItQuits) {
  for (const AppKind& kind : TypeParam::kind().applications()) {
    SCOPED_TRACE(kind.name);
    auto app = this->server().play(std::string(kind.name) + "app", {440, 0.5, 0.5}, kind);
    const auto process = waitForProcess(this->audio(), app->pid(), kPlaying);
    ASSERT_TRUE(process) << "as pid " << app->pid();
    EXPECT_NE(process->id, 0u);
    EXPECT_FALSE(process->input);
    EXPECT_EQ(process->appId, "");
    app->quit();
    EXPECT_TRUE(pollUntil([&] { return !listed(this->audio(), process->id); }, kServerWait));
  }
}

TYPED_TEST(AudioSystemContract, ListsEveryClientOnceInOrderAndOurCapturesAsNoInput) {
  auto app = this->play("orderapp", 440);
  ASSERT_TRUE(waitForProcess(this->audio(), app->pid(), kPlaying));
  ToneMeter meter;
  auto capture = startCapture(this->audio(), this->named({}), meter);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(hear(meter, 1024));

  const auto all = this->audio().processes();
  ASSERT_TRUE(all);
  std::set<uint64_t> ids;
  for (const ServerProcess& process : *all) {
    EXPECT_GE(process.pid, 1);
    EXPECT_TRUE(ids.insert(process.id).second) << process.id;
  }
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(),
                             [](const auto& a, const auto& b) { return a.id < b.id; }));
  EXPECT_GE(all->size(),
            1 + TypeParam::kFacts.otherClients + (TypeParam::kFacts.listsItself ? 1 : 0));
  // Our own capture streams never make us an application that records.
  const auto own = processesOf(this->audio(), ::getpid());
  EXPECT_EQ(!own.empty(), TypeParam::kFacts.listsItself);
  for (const ServerProcess& process : own)
    EXPECT_FALSE(process.input);
  expectClosed(*capture);
}

TYPED_TEST(AudioSystemContract, NoticesClientsComingAndGoing) {
  EXPECT_EQ(this->audio().access(), AudioSystem::Access::kGranted);
  std::atomic<int> notices = 0;
  this->audio().setProcessNotice([&] { ++notices; });
  ASSERT_TRUE(this->audio().processes());
  const int before = notices.load();
  auto app = this->play("noticedapp", 440);
  EXPECT_TRUE(pollUntil([&] { return notices.load() > before; }, kServerWait));
  ASSERT_TRUE(waitForProcess(this->audio(), app->pid()));
  const int whileListed = notices.load();
  app->quit();
  EXPECT_TRUE(pollUntil([&] { return notices.load() > whileListed; }, kServerWait));
  this->audio().setProcessNotice({});
}

// ---- Captures

// A capture of one application hears it alone, in its own channels, whatever kind of
// application it is.
TYPED_TEST(AudioSystemContract, AProcessCaptureHearsItsApplicationAloneInItsChannels) {
  const StereoTone tone{1000, 0.6, 0.2};
  for (const AppKind& kind : TypeParam::kind().applications()) {
    SCOPED_TRACE(kind.name);
    auto tapped = this->server().play(std::string(kind.name) + "tappedapp", tone, kind);
    auto other = this->play("untappedapp", 440);
    const auto process = waitForProcess(this->audio(), tapped->pid(), kPlaying);
    ASSERT_TRUE(process);
    ASSERT_TRUE(waitForProcess(this->audio(), other->pid(), kPlaying));

    const std::string name = this->streamName();
    auto opened = this->audio().openCapture(this->named({process->id}));
    ASSERT_TRUE(opened) << opened.error().status;
    AudioCapture& capture = **opened;
    EXPECT_EQ(capture.format(), TypeParam::kind().format());
    ToneMeter meter;
    ASSERT_EQ(capture.start(meter.block()), kAudioOK);
    EXPECT_TRUE(hearTone(meter, tone, kMeasureFrames));
    for (unsigned channel : {0u, 1u})
      EXPECT_LT(levelOf(meter, 440, kMeasureFrames, channel), kAbsentDb) << "channel " << channel;
    EXPECT_TRUE(pollUntil([&] { return this->server().streamsNamed(name) == 1; }));
    expectClosed(capture);
    EXPECT_TRUE(this->server().holdsNothingNamed(name));
  }
}

// A capture of everything, and one of both applications, hear both. Their tones are
// played by no other case: a capture of everything hears what the others play too.
TYPED_TEST(AudioSystemContract, ACaptureOfEverythingOrOfBothApplicationsHearsBoth) {
  const auto apps = this->playTwo(660, 1150);
  ASSERT_TRUE(apps.one && apps.two);
  const auto& one = apps.one;
  const auto& two = apps.two;
  const std::string name = this->streamName();
  const struct {
    const char* what;
    std::vector<uint64_t> processes;
    size_t streams;
  } cases[] = {{"everything", {}, 1}, {"both", {one->id, two->id}, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = this->audio().openCapture(this->named(c.processes));
    ASSERT_TRUE(opened);
    AudioCapture& capture = **opened;
    EXPECT_EQ(capture.format(), TypeParam::kind().format());
    ToneMeter meter;
    ASSERT_EQ(capture.start(meter.block()), kAudioOK);
    for (const double frequency : {660.0, 1150.0})
      EXPECT_TRUE(hearTone(meter, {frequency, kToneAmplitude, kToneAmplitude})) << frequency;
    EXPECT_TRUE(pollUntil([&] { return this->server().streamsNamed(name) == c.streams; }));
    expectClosed(capture);
    EXPECT_TRUE(this->server().holdsNothingNamed(name));
  }
}

TYPED_TEST(AudioSystemContract, AProcessCaptureHearsTheStreamsItsApplicationOpensLater) {
  auto client = this->server().playTones({1000, 500});
  const auto target = waitForProcess(this->audio(), client->pid(), kPlaying);
  ASSERT_TRUE(target);
  ToneMeter meter;
  auto capture = startCapture(this->audio(), this->named({target->id}), meter);
  ASSERT_TRUE(capture);
  EXPECT_TRUE(hearTone(meter, {1000, kToneAmplitude, kToneAmplitude}));
  EXPECT_LT(levelOf(meter, 500, 4800), kAbsentDb);

  client->openNextStream();
  EXPECT_TRUE(hearTone(meter, {500, kToneAmplitude, kToneAmplitude}));
  EXPECT_NEAR(levelOf(meter, 1000, 4800), 0.0, 1.0);
  expectClosed(*capture);
}

// A process capture pointed at another set continues without a break: the clients that
// join are heard, and one that left is not heard any more though it plays on.
TYPED_TEST(AudioSystemContract, RetargetingHearsTheNewSetOnlyAndRefusesWhatItCannotDo) {
  const auto apps = this->playTwo(440, 1000);
  ASSERT_TRUE(apps.one && apps.two);
  const auto& one = apps.one;
  const auto& two = apps.two;
  ToneMeter meter;
  auto capture = startCapture(this->audio(), this->named({one->id}), meter);
  ASSERT_TRUE(capture);
  const auto level = [&](double frequency) { return levelOf(meter, frequency, 4800); };
  EXPECT_TRUE(hearTone(meter, {440, kToneAmplitude, kToneAmplitude}));
  EXPECT_LT(level(1000), kAbsentDb);

  ASSERT_EQ(capture->retarget({one->id, two->id}), kAudioOK);
  EXPECT_TRUE(pollUntil([&] { return this->server().streamsNamed(this->streamName()) == 2; }));
  EXPECT_TRUE(hearTone(meter, {1000, kToneAmplitude, kToneAmplitude}));
  EXPECT_NEAR(level(440), 0.0, 1.0);

  ASSERT_EQ(capture->retarget({two->id}), kAudioOK);
  ASSERT_TRUE(hear(meter, 4800));  // what was on its way before
  ASSERT_TRUE(hear(meter, 4800));
  EXPECT_LT(level(440), kAbsentDb);
  EXPECT_NEAR(level(1000), 0.0, 1.0);
  EXPECT_TRUE(pollUntil([&] { return this->server().streamsNamed(this->streamName()) == 1; }));

  // Refused, and nothing changes: ids of nobody, an empty set, a capture of everything.
  EXPECT_EQ(capture->retarget({two->id, two->id + 100000}), kAudioNoSuchProcess);
  EXPECT_EQ(capture->retarget({two->id, uint64_t{0x7fffffff}}), kAudioNoSuchProcess);
  EXPECT_EQ(capture->retarget({}), kAudioIllegal);
  ASSERT_TRUE(hear(meter, 4800));
  EXPECT_LT(level(440), kAbsentDb);
  EXPECT_NEAR(level(1000), 0.0, 1.0);
  ToneMeter everything;
  auto global = startCapture(this->audio(), {}, everything);
  ASSERT_TRUE(global);
  EXPECT_EQ(global->retarget({one->id}), kAudioIllegal);
  expectClosed(*global);
  expectClosed(*capture);
  EXPECT_EQ(capture->retarget({one->id}), kAudioIllegal);
}

// The captured application quits; strangers start one after another, the first of them
// most likely with its freed client id. None is heard.
TYPED_TEST(AudioSystemContract, AStrangerIsNeverHeardAfterTheCapturedApplicationQuits) {
  ToneMeter meter;
  auto captured = this->tap("leavingapp", 1000, meter);
  ASSERT_TRUE(captured.capture);
  auto& capture = captured.capture;
  EXPECT_TRUE(hearTone(meter, {1000, kToneAmplitude, kToneAmplitude}));
  captured.app->quit();
  ASSERT_TRUE(pollUntil([&] { return !listed(this->audio(), captured.process->id); }, kServerWait));
  // Its streams end with it.
  EXPECT_TRUE(pollUntil([&] { return this->server().streamsNamed(this->streamName()) == 0; }));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto stranger = this->play("strangerapp", 440);
    const auto strange = waitForProcess(this->audio(), stranger->pid(), kPlaying);
    ASSERT_TRUE(strange);
    meter.clear();
    // A capture of the stranger is the clock: once it hears the stranger, streams into
    // the first capture would long have been attached.
    ToneMeter clock;
    auto clockCapture = startCapture(this->audio(), CaptureTarget{{strange->id}}, clock);
    ASSERT_TRUE(clockCapture);
    EXPECT_TRUE(hearTone(clock, {440, kToneAmplitude, kToneAmplitude}, kMeasureFrames));
    const size_t frames = meter.frames();
    EXPECT_TRUE(frames < 2 || levelOf(meter, 440, frames) < kAbsentDb) << frames << " frames";
    if (TypeParam::kFacts.idleCaptureIsQuiet) {
      EXPECT_EQ(frames, 0u);
    }
    EXPECT_EQ(this->server().streamsNamed(this->streamName()), 0u);
    expectClosed(*clockCapture);
    stranger->quit();
  }
  expectClosed(*capture);
}

// ---- Stop and close

TYPED_TEST(AudioSystemContract, AStoppedCallbackNeverRunsAgain) {
  ToneMeter stopped;
  auto tapped = this->tap("stopperapp", 440, stopped);
  ASSERT_TRUE(tapped.capture);
  auto& first = tapped.capture;
  const auto& target = tapped.process;
  ASSERT_TRUE(hear(stopped, 1024));
  ASSERT_EQ(first->stop(), kAudioOK);
  const size_t framesAtStop = stopped.frames();

  // A second capture of the same application is the clock: a second of its audio later,
  // the stopped callback has still seen nothing.
  ToneMeter clock;
  auto second = startCapture(this->audio(), this->named({target->id}), clock);
  ASSERT_TRUE(second);
  ASSERT_TRUE(hear(clock, 48000));
  EXPECT_EQ(stopped.frames(), framesAtStop);

  // Started again, it runs again.
  ASSERT_EQ(first->start(stopped.block()), kAudioOK);
  EXPECT_TRUE(hear(stopped, 1024));
  expectClosed(*first);
  expectClosed(*second);
}

// The callback, and what it holds, is released by a stop, a close or the capture's end.
TYPED_TEST(AudioSystemContract, StopsAndClosesReleaseTheCallback) {
  enum class End { kStop, kClose, kDestroy };
  const struct {
    const char* what;
    End end;
  } cases[] = {{"stopped", End::kStop}, {"closed", End::kClose}, {"destroyed", End::kDestroy}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = this->audio().openCapture(this->named({}));
    ASSERT_TRUE(opened);
    auto capture = std::move(*opened);
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    ASSERT_EQ(capture->start([held](const CaptureChunk&) { ++*held; }), kAudioOK);
    held.reset();
    EXPECT_FALSE(watch.expired());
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
    EXPECT_TRUE(watch.expired());
  }
  EXPECT_TRUE(pollUntil([&] { return this->server().holdsNothingNamed(this->streamName()); }));
}

// A callback that does not return within the stop's deadline: stop and close reply, and
// neither the callback nor what it holds is freed under it, so that it can still return
// safely (the address sanitizer sees any use after free).
TYPED_TEST(AudioSystemContract, ACallbackThatDoesNotReturnOutlivesStopAndClose) {
  if (!TypeParam::kFacts.stopHasDeadline) {
    GTEST_SKIP() << TypeParam::kFacts.name << ": a stop waits for the callback to return";
  }
  auto app = this->play("wedgedapp", 440);
  const auto target = waitForProcess(this->audio(), app->pid(), kPlaying);
  ASSERT_TRUE(target);
  struct Wedge {
    std::atomic<bool> inside = false;
    std::atomic<bool> released = false;
    std::atomic<int> returned = 0;
  };
  // Lets the callback go however the test ends, so that the audio thread never stays stuck.
  struct Release {
    std::shared_ptr<Wedge> wedge = std::make_shared<Wedge>();
    void operator()() const {
      wedge->released = true;
      wedge->released.notify_all();
    }
    ~Release() { (*this)(); }
  } release;
  auto held = std::make_shared<int>(0);  // stands for what the callback holds: the FIFO
  const std::weak_ptr<int> watch = held;

  auto opened = this->audio().openCapture(this->named({target->id}));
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
  ASSERT_TRUE(pollUntil([&] { return release.wedge->inside.load(); }, kServerWait));

  EXPECT_EQ(capture.stop(), kAudioFailed);
  ASSERT_FALSE(watch.expired());
  const AudioCapture::Closed closed = capture.close();
  EXPECT_EQ(closed.status, kAudioFailed);
  EXPECT_FALSE(closed.removed);
  ASSERT_FALSE(watch.expired());

  release();
  EXPECT_TRUE(pollUntil([&] { return release.wedge->returned.load() > 0; }));
}

// ---- Refusals

TYPED_TEST(AudioSystemContract, RefusesUnknownAndStaleIdsAndCallsOutOfOrder) {
  auto app = this->play("refusedapp", 440);
  const auto known = waitForProcess(this->audio(), app->pid());
  ASSERT_TRUE(known);
  auto leaving = this->play("goneapp", 440);
  const auto gone = waitForProcess(this->audio(), leaving->pid());
  ASSERT_TRUE(gone);
  leaving->quit();
  ASSERT_TRUE(pollUntil([&] { return !listed(this->audio(), gone->id); }, kServerWait));

  // Ids of no client: never one, one that has gone, a known one with a stranger, and
  // those of the server's own encoding.
  std::vector<std::vector<uint64_t>> targets = {
      {0xFFFFFF0u}, {0x7fffffffu}, {gone->id}, {known->id, known->id + 100000}};
  for (const uint64_t id : TypeParam::kind().foreignIds(known->id))
    targets.push_back({id});
  for (const auto& ids : targets) {
    SCOPED_TRACE(::testing::PrintToString(ids));
    const auto refused = this->audio().openCapture(this->named(ids));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AudioError{kAudioNoSuchProcess});
  }
  EXPECT_TRUE(this->server().holdsNothingNamed(this->streamName()));

  auto opened = this->audio().openCapture(this->named({known->id}));
  ASSERT_TRUE(opened);
  AudioCapture& capture = **opened;
  ToneMeter meter;
  EXPECT_EQ(capture.start(nullptr), kAudioIllegal);
  ASSERT_EQ(capture.start(meter.block()), kAudioOK);
  EXPECT_EQ(capture.start(meter.block()), kAudioIllegal);  // one callback at a time
  expectClosed(capture);
  EXPECT_EQ(capture.start(meter.block()), kAudioIllegal);
  const AudioCapture::Closed again = capture.close();
  EXPECT_EQ(again.status, kAudioIllegal);
  EXPECT_FALSE(again.removed);
}

// ---- Without the server

TYPED_TEST(AudioSystemContract, WithoutAServerEveryCallRepliesNotRunning) {
  auto audio = TypeParam::kind().nowhere();
  for (const char* round : {"first", "within the retry interval"})
    expectEveryCallRepliesNotRunning(*audio, nullptr, round);
}

// A capture that outlives its audio system replies, and ends, without it.
TYPED_TEST(AudioSystemContract, ACaptureThatOutlivesItsAudioSystemRepliesNotRunning) {
  auto audio = this->server().connect();
  auto opened = audio->openCapture(this->named({}));
  ASSERT_TRUE(opened);
  auto capture = std::move(*opened);
  ToneMeter meter;
  ASSERT_EQ(capture->start(meter.block()), kAudioOK);
  audio.reset();
  EXPECT_EQ(capture->stop(), kAudioNotRunning);
  EXPECT_EQ(capture->close().status, kAudioNotRunning);
  // The system's end closed our connection, and the server drops its streams with it.
  EXPECT_TRUE(pollUntil([&] { return this->server().holdsNothingNamed(this->streamName()); }));
}

TYPED_TEST(AudioSystemContract, CallsFailWhileTheServerIsDownAndWorkAfterwards) {
  const auto server = TypeParam::kind().ownInstance();
  ASSERT_TRUE(server) << "the private instance did not start";
  AudioSystem& audio = server->audio();
  const StereoTone tone{440, kToneAmplitude, kToneAmplitude};
  const AppKind kind = TypeParam::kind().applications().front();
  auto app = server->play("restartapp", tone, kind);
  const auto before = waitForProcess(audio, app->pid(), kPlaying);
  ASSERT_TRUE(before);
  const auto ownBefore = processesOf(audio, ::getpid());

  // Kept through the restart: a capture of everything records on the new server by
  // itself, one of processes stays dead; one more is closed while the server is down.
  ToneMeter keptMeter;
  auto kept = startCapture(audio, this->named({}), keptMeter);
  ToneMeter closedMeter;
  auto closedWhileDown = startCapture(audio, this->named({}), closedMeter);
  ToneMeter processMeter;
  auto process = startCapture(audio, this->named({before->id}), processMeter);
  ASSERT_TRUE(kept && closedWhileDown && process);
  ASSERT_TRUE(hear(keptMeter));
  ASSERT_TRUE(hear(processMeter));

  app->quit();
  ASSERT_TRUE(server->stop());
  EXPECT_TRUE(pollUntil([&] {
    const auto listed = audio.processes();
    return !listed && listed.error().status == kAudioNotRunning;
  }));
  expectEveryCallRepliesNotRunning(audio, process.get(), "while down");
  const AudioCapture::Closed dead = closedWhileDown->close();
  EXPECT_EQ(dead.status, kAudioNotRunning);
  EXPECT_FALSE(dead.removed);

  ASSERT_TRUE(server->start());
  EXPECT_TRUE(pollUntil([&] { return audio.processes().ok(); }, kServerWait));
  EXPECT_EQ(audio.access(), AudioSystem::Access::kGranted);
  // A new connection, new ids, though the new server counts its clients from the start.
  app = server->play("restartapp", tone, kind);
  const auto after = waitForProcess(audio, app->pid(), kPlaying);
  ASSERT_TRUE(after);
  EXPECT_NE(after->id, before->id);
  const auto ownAfter = processesOf(audio, ::getpid());
  ASSERT_EQ(ownAfter.empty(), ownBefore.empty());
  if (!ownAfter.empty()) {
    EXPECT_NE(ownAfter.front().id, ownBefore.front().id);
  }
  const auto stale = audio.openCapture(this->named({before->id}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), AudioError{kAudioNoSuchProcess});
  // The process capture died with the old server.
  EXPECT_EQ(process->start(processMeter.block()), kAudioNotRunning);
  const AudioCapture::Closed ended = process->close();
  EXPECT_EQ(ended.status, kAudioNotRunning);
  EXPECT_FALSE(ended.removed);

  keptMeter.clear();
  EXPECT_TRUE(hearTone(keptMeter, tone));
  EXPECT_EQ(kept->stop(), kAudioOK);
  expectClosed(*kept);
  ToneMeter again;
  auto fresh = startCapture(audio, this->named({}), again);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(hearTone(again, tone));
  expectClosed(*fresh);
  EXPECT_TRUE(server->holdsNothingNamed(this->streamName()));
  app->quit();
}

}  // namespace
}  // namespace vaskerel::testing
