// The pump, the silence check and the process watch, run by hand on the work queue.
#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "capture/capture_fixture.h"
#include "messaging/event.h"
#include "messaging/log.h"
#include "platform/own_process.h"

namespace vaskerel {
namespace {

using testing::CaptureFixture;
using ::testing::HasSubstr;
using testing::IOConstant;
using testing::IONoCallbacks;
using testing::IOScript;
using testing::IOSilence;
using testing::IOSine;
using ::testing::Not;
using testing::Operation;
using testing::SimAudioSystem;

const Event kSilentZeros{{"event", "silent"},
                         {"reason", "zeros"},
                         {"seconds", 10},
                         {"hint", "System Audio Recording permission missing?"}};
const Event kSilentNoAudio{{"event", "silent"},
                           {"reason", "no_audio"},
                           {"seconds", 10},
                           {"hint", "System Audio Recording permission missing?"}};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

class PumpTest : public CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    zoom_ = sim_.addProcess({.pid = 42, .appId = "us.zoom.xos", .output = true});
    make();
  }
  void buildZoom() { ASSERT_EQ(build({zoom_}, {42}), std::nullopt); }
  std::vector<size_t> audioFrameSizes() {
    std::vector<size_t> sizes;
    for (const auto& frame : sentFrames()) {
      if (frame.isAudio()) sizes.push_back(frame.payload.size());
    }
    return sizes;
  }
  void expectMeanOfTheChannels();
  uint64_t zoom_ = 0;
};

// At 16 kHz mono the resampler passes samples through, so bytes are exact.
TEST_F(PumpTest, SendsOnlyWholeFramesAndKeepsTheRest) {
  sim_.setFormat(SimAudioSystem::floatFormat(16000, 1));
  buildZoom();
  const struct {
    uint32_t frames;  // delivered before the pump
    std::vector<size_t> sent;
  } steps[] = {
      {3250, {3200, 3200}},  // 6500 bytes: two frames, 100 left
      {1549, {}},            // 100 + 3098 = 3198: nothing
      {1, {3200}},           // 3200: one
      {0, {}},
  };
  sentFrames();  // "started"
  for (const auto& step : steps) {
    if (step.frames > 0) {
      sim_.setIO({.framesPerCallback = step.frames, .content = IOConstant{0.5f}});
      ASSERT_TRUE(sim_.deliver(1));
    }
    pump();
    EXPECT_EQ(audioFrameSizes(), step.sent) << step.frames;
  }
}

// Left and right carry the same 1 kHz tone at different levels: the mono mix is their mean,
// whether the frames come interleaved or in one plane per channel.
TEST_F(PumpTest, AudioArrivesAsTheInputResampled) {
  expectMeanOfTheChannels();
}

TEST_F(PumpTest, PlanarAudioArrivesAsTheInputResampled) {
  CaptureFormat planar = SimAudioSystem::floatFormat(48000, 2);
  planar.interleaved = false;
  sim_.setFormat(planar);
  expectMeanOfTheChannels();
}

void PumpTest::expectMeanOfTheChannels() {
  buildZoom();
  sim_.setIO({.framesPerCallback = 480, .content = IOSine{{{1000.0, 0.5f}, {1000.0, 0.25f}}}});
  std::string pcm;
  for (int second = 0; second < 2; ++second) {
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(sim_.deliver(10));
      pump();
    }
    for (const auto& frame : sentFrames()) {
      if (frame.isAudio()) pcm += frame.payload;
    }
  }
  std::vector<double> samples;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto value =
        static_cast<int16_t>(static_cast<uint8_t>(pcm[i]) |
                             static_cast<uint16_t>(static_cast<uint8_t>(pcm[i + 1])) << 8);
    samples.push_back(value / 32767.0);
  }
  ASSERT_GT(samples.size(), 16000u * 18 / 10);  // nearly all of the two seconds
  const std::span<const double> settled(samples.data() + 1600, samples.size() - 1600);
  const auto fit = testing::fitTone(settled, 1000.0, 16000.0);
  EXPECT_NEAR(testing::decibels(fit.amplitude / 0.375), 0.0, 0.1);
  EXPECT_LT(testing::decibels(fit.residualRms / fit.amplitude), -60.0);
}

TEST_F(PumpTest, DropsAreLoggedWithTheirCount) {
  sim_.setFormat(SimAudioSystem::floatFormat(16000, 1));  // a FIFO of 160000 samples
  buildZoom();
  sim_.setIO({.framesPerCallback = 4800, .content = IOConstant{0.25f}});
  ASSERT_TRUE(sim_.deliver(34));  // 163200 frames
  pump();
  pump();
  const std::string text = log_.text();
  EXPECT_THAT(text, HasSubstr("dropped 3200 frames (drain too slow)\n"));
  EXPECT_EQ(count(text, "frames (drain too slow)"), 1u);
}

// Ten seconds of exact zeros (negative zero too) while the tapped process plays.
TEST_F(PumpTest, SilentAfterTenSecondsOfZeros) {
  buildZoom();
  sim_.setIO({.framesPerCallback = 512, .content = IOConstant{-0.0f}});
  ASSERT_TRUE(sim_.deliver(469));  // 240128 frames
  pump();
  EXPECT_TRUE(sentEvents().size() == 1);  // only "started"
  ASSERT_TRUE(sim_.deliver(469));         // 480256 in all
  pump();
  EXPECT_EQ(sentEvents(), std::vector<Event>{kSilentZeros});
  EXPECT_THAT(log_.text(), HasSubstr("silent: only zeros for 10 s while output runs\n"));
  advanceClock(5);
  ASSERT_TRUE(sim_.deliver(469));
  pump();
  EXPECT_EQ(sentEvents(), std::vector<Event>{});  // once only
}

TEST_F(PumpTest, SilentWhenNoCallbacksArriveWhileThePlayerPlays) {
  sim_.setIO({.content = IONoCallbacks{}});
  buildZoom();
  sentEvents();
  sim_.setRunning(zoom_, false, false);
  const size_t before = callsOf(Operation::kProcesses);
  const auto probes = [&] { return callsOf(Operation::kProcesses) - before; };
  const struct {
    double at;  // seconds after the build
    std::function<void()> script;
    size_t probesSoFar;
    std::vector<Event> sent;
  } steps[] = {
      {9.9, [] {}, 0, {}},                                          // not quiet for long enough
      {10.0, [] {}, 1, {}},                                         // probed: nothing plays
      {10.5, [] {}, 1, {}},                                         // within a second: no probe
      {11.0, [] {}, 2, {}},                                         // probed again
      {11.5, [&] { sim_.setRunning(zoom_, false, true); }, 2, {}},  // plays, but too soon
      {12.0, [] {}, 3, {kSilentNoAudio}},
      {20.0, [] {}, 3, {}},  // once only
  };
  double at = 0;
  for (const auto& step : steps) {
    step.script();
    advanceClock(step.at - at);
    at = step.at;
    pump();
    EXPECT_EQ(probes(), step.probesSoFar) << step.at;
    EXPECT_EQ(sentEvents(), step.sent) << step.at;
  }
  EXPECT_THAT(log_.text(), HasSubstr("silent: no audio callbacks for 10 s while output runs\n"));
}

TEST_F(PumpTest, NeverSilentAfterAnyNonZeroSample) {
  buildZoom();
  sim_.setIO({.framesPerCallback = 512, .content = IOSine{{{440.0, 0.1f}}}});
  ASSERT_TRUE(sim_.deliver(1));
  pump();
  sim_.setIO({.framesPerCallback = 512, .content = IOSilence{}});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sim_.deliver(469));
    pump();
  }
  onWorkQueue([&] { capturer_->teardown(); });  // and after a rebuild, with no audio at all
  sim_.setIO({.content = IONoCallbacks{}});
  ASSERT_EQ(build({zoom_}, {42}, "process_change"), std::nullopt);
  advanceClock(30);
  pump();
  for (const auto& event : sentEvents())
    EXPECT_NE(event["event"], "silent");
}

// A capture of everything: only another process's output counts as playing.
TEST_F(PumpTest, GlobalTapSilenceIgnoresOurOwnOutput) {
  sim_.addProcess({.pid = ownPID(), .output = true});
  sim_.setIO({.content = IONoCallbacks{}});
  ASSERT_EQ(build({}, {}), std::nullopt);
  sentEvents();
  sim_.setRunning(zoom_, false, false);
  advanceClock(10);
  pump();
  EXPECT_EQ(sentEvents(), std::vector<Event>{});
  sim_.setRunning(zoom_, false, true);
  advanceClock(1);
  pump();
  EXPECT_EQ(sentEvents(), std::vector<Event>{kSilentNoAudio});
}

// A process capture whose set changes goes on as the same stream, pointed at the new set;
// the parent hears of it as of a rebuild.
TEST_F(PumpTest, WatchRetargetsWhenTheSetChangesAndKeepsTheTapWhenItEmpties) {
  buildZoom();
  sentEvents();
  watch();  // same set: nothing
  EXPECT_EQ(sentEvents(), std::vector<Event>{});
  EXPECT_EQ(callsOf(Operation::kClose), 0u);

  const uint64_t helper = sim_.addProcess({.pid = 77, .appId = "us.zoom.xos.helper"});
  watch();
  EXPECT_THAT(log_.text(), HasSubstr("process set changed [42] \u2192 [42, 77]\n"));
  EXPECT_THAT(log_.text(), Not(HasSubstr("reopening")));
  const auto events = sentEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "started");
  EXPECT_EQ(events[0]["source"], "process");
  EXPECT_EQ(events[0]["processes"], Event({42, 77}));
  EXPECT_EQ(events[0]["restart"], "process_change");
  EXPECT_EQ(events[0]["input_rate"], 48000);
  EXPECT_EQ(events[0]["tap_channels"], 2);
  EXPECT_EQ(sim_.targetOf(1), (std::vector<uint64_t>{zoom_, helper}));
  EXPECT_EQ(callsOf(Operation::kOpenCapture), 1u);
  EXPECT_EQ(callsOf(Operation::kStop), 0u);
  EXPECT_EQ(sim_.runningCaptures(), 1u);

  sim_.removeProcess(zoom_);
  sim_.removeProcess(helper);
  watch();
  watch();
  EXPECT_EQ(count(log_.text(), "no matching process left; keeping the current capture\n"), 1u);
  EXPECT_EQ(sim_.openCaptures(), 1u);
  EXPECT_EQ(sentEvents(), std::vector<Event>{});
}

TEST_F(PumpTest, WatchMovesAGlobalTapToTheFirstMatch) {
  sim_.removeProcess(zoom_);
  ASSERT_EQ(build({}, {}), std::nullopt);
  watch();  // still nothing matches: the global tap stays, nothing is logged
  EXPECT_THAT(log_.text(), Not(HasSubstr("no matching process left")));
  const uint64_t zoom = sim_.addProcess({.pid = 42, .appId = "us.zoom.xos"});
  watch();
  EXPECT_THAT(log_.text(), HasSubstr("process set changed [] \u2192 [42]\n"));
  EXPECT_THAT(log_.text(), HasSubstr("reopening the capture\n"));
  EXPECT_EQ(sentEvents().back()["source"], "process");
  EXPECT_EQ(sim_.lastTarget()->processes, std::vector<uint64_t>{zoom});
}

// The audio server's notice brings the watch forward once its burst has settled: a
// check right after a notice waits; the next one without a fresh notice watches.
TEST_F(PumpTest, NoticeOfANewProcessRebuildsOnceItSettles) {
  buildZoom();
  sentEvents();
  const auto noticeCheck = [&] { onWorkQueue([&] { capturer_->checkProcessNotice(); }); };
  sim_.clearCalls();
  noticeCheck();  // no notice: no watch, not even a look at the process list
  EXPECT_EQ(sim_.calls(), std::vector<testing::Call>{});

  sim_.addProcess({.pid = 77, .appId = "us.zoom.xos"});
  noticeCheck();  // fresh: the burst may go on
  EXPECT_EQ(sentEvents(), std::vector<Event>{});
  noticeCheck();  // settled
  auto events = sentEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["processes"], Event({42, 77}));
  EXPECT_EQ(events[0]["restart"], "process_change");

  // A steady stream of notices defers the watch by the settling time at most.
  const uint64_t other = sim_.addProcess({.pid = 78, .appId = "us.zoom.xos"});
  noticeCheck();
  advanceClock(0.2);
  sim_.setRunning(other, false, true);  // not a notice: nothing appeared
  sim_.addProcess({.pid = 5, .appId = "org.music.player"});
  noticeCheck();
  EXPECT_EQ(sentEvents(), std::vector<Event>{});
  advanceClock(0.2);
  sim_.addProcess({.pid = 6, .appId = "org.music.player"});
  noticeCheck();
  events = sentEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["processes"], Event({42, 77, 78}));

  // Notices of processes that do not match change nothing.
  sim_.addProcess({.pid = 7, .appId = "org.music.player"});
  noticeCheck();
  noticeCheck();
  EXPECT_EQ(sentEvents(), std::vector<Event>{});
  EXPECT_EQ(sim_.openCaptures(), 1u);
}

TEST_F(PumpTest, WatchIgnoresAFailedSearch) {
  buildZoom();
  sentEvents();
  sim_.fail({.operation = Operation::kProcesses}, kAudioFailed);
  sim_.addProcess({.pid = 77, .appId = "us.zoom.xos"});
  watch();
  EXPECT_EQ(sentEvents(), std::vector<Event>{});
  EXPECT_EQ(callsOf(Operation::kClose), 0u);
}

Event tapCreateError(AudioStatus status) {
  return errorEvent(HelperError{"tap_create", status,
                                "AudioHardwareCreateProcessTap failed: " + statusText(status)});
}

// A change of the captured set that the server refuses, in place and built anew, leaves the
// running capture as it was: the parent hears of it once, and the next watch tries again.
struct FailedChange {
  const char* what;
  bool fromGlobal;  // the first matching application, while the global tap runs
  AudioStatus status;
};

class FailedChangeTest : public PumpTest, public ::testing::WithParamInterface<FailedChange> {};

TEST_P(FailedChangeTest, KeepsTheRunningCaptureAndTriesAgain) {
  const FailedChange& c = GetParam();
  if (c.fromGlobal) {
    sim_.removeProcess(zoom_);
    ASSERT_EQ(build({}, {}), std::nullopt);
  } else {
    buildZoom();
  }
  sentEvents();
  sim_.fail({.operation = Operation::kRetarget}, c.status);
  sim_.fail({.operation = Operation::kOpenCapture}, c.status);
  const uint64_t joining = sim_.addProcess({.pid = 77, .appId = "us.zoom.xos"});
  watch();
  watch();
  EXPECT_EQ(sentEvents(), std::vector<Event>{tapCreateError(c.status)});
  EXPECT_THAT(log_.text(), HasSubstr("the capture goes on as it was\n"));
  EXPECT_TRUE(fatalErrors_.empty());
  EXPECT_EQ(sim_.openCaptures(), 1u);
  EXPECT_EQ(sim_.runningCaptures(), 1u);
  EXPECT_EQ(sim_.targetOf(1),
            c.fromGlobal ? std::vector<uint64_t>{} : std::vector<uint64_t>{zoom_});
  EXPECT_TRUE(capturer_->capturing());
  // Its audio still comes.
  sim_.setIO({.framesPerCallback = 1600, .content = IOConstant{0.5f}});
  ASSERT_TRUE(sim_.deliver(10));
  pump();
  EXPECT_FALSE(audioFrameSizes().empty());

  sim_.clearFailures();
  watch();
  const auto events = sentEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "started");
  EXPECT_EQ(events[0]["processes"], c.fromGlobal ? Event({77}) : Event({42, 77}));
  EXPECT_EQ(events[0]["restart"], "process_change");
  EXPECT_EQ(sim_.openCaptures(), 1u);
  EXPECT_TRUE(fatalErrors_.empty());

  // A change that worked: the next failure is news again.
  sim_.fail({.operation = Operation::kRetarget}, c.status);
  sim_.fail({.operation = Operation::kOpenCapture}, c.status);
  sim_.removeProcess(joining);
  if (!c.fromGlobal) {
    watch();
    EXPECT_EQ(sentEvents(), std::vector<Event>{tapCreateError(c.status)});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedChangeTest,
    ::testing::Values(FailedChange{"session_manager_away", false, kAudioNotReady},
                      FailedChange{"client_refused", false, kAudioFailed},
                      FailedChange{"server_full", false, kAudioFull},
                      FailedChange{"server_gone", false, kAudioNotRunning},
                      FailedChange{"global_to_process_not_ready", true, kAudioNotReady}),
    [](const auto& info) { return std::string(info.param.what); });

// Clients beyond what one capture takes are left out, the newest first, and each process
// left out is reported once; the capture runs with the rest.
TEST_F(PumpTest, ClientsBeyondTheLimitAreLeftOutAndReported) {
  sim_.setCaptureClientLimit(2);
  buildZoom();
  sentEvents();
  const uint64_t second = sim_.addProcess({.pid = 43, .appId = "us.zoom.xos"});
  sim_.addProcess({.pid = 44, .appId = "us.zoom.xos"});
  sim_.addProcess({.pid = 44, .appId = "us.zoom.xos"});  // a second client of that process
  watch();
  auto events = sentEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "started");
  EXPECT_EQ(events[0]["processes"], Event({42, 43}));
  EXPECT_EQ(events[1],
            errorEvent(HelperError{"tap_create", kAudioFull,
                                   "a capture takes at most 2 clients; left out: processes [44]"}));
  EXPECT_EQ(sim_.targetOf(1), (std::vector<uint64_t>{zoom_, second}));

  sim_.addProcess({.pid = 45, .appId = "us.zoom.xos"});
  watch();
  watch();
  EXPECT_EQ(sentEvents(), std::vector<Event>{errorEvent(HelperError{
                              "tap_create", kAudioFull,
                              "a capture takes at most 2 clients; left out: processes [45]"})});

  // A place comes free: the oldest of the others takes it.
  sim_.removeProcess(second);
  watch();
  events = sentEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["processes"], Event({42, 44}));
  EXPECT_EQ(sim_.openCaptures(), 1u);
  EXPECT_TRUE(fatalErrors_.empty());
}

// What the parent sees is the processes and the source: a client of a captured process
// that comes or goes (a browser that reopens its stream) changes nothing of it.
TEST_F(PumpTest, NoStartedWhenThePidsStayTheSame) {
  buildZoom();
  sentEvents();
  const uint64_t again = sim_.addProcess({.pid = 42, .appId = "us.zoom.xos"});
  watch();
  sim_.removeProcess(zoom_);
  watch();
  EXPECT_EQ(sentEvents(), std::vector<Event>{});
  EXPECT_EQ(sim_.targetOf(1), std::vector<uint64_t>{again});
  EXPECT_THAT(log_.text(), HasSubstr("capture goes on unchanged: source process, processes [42]"));

  // Built anew for the same process: still nothing new to say.
  sim_.fail({.operation = Operation::kRetarget}, kAudioNoSuchProcess, testing::Times::kOnce);
  sim_.addProcess({.pid = 42, .appId = "us.zoom.xos"});
  watch();
  EXPECT_EQ(sim_.openCaptures(), 1u);
  EXPECT_EQ(sim_.targetOf(2)->size(), 2u);
  EXPECT_EQ(sentEvents(), std::vector<Event>{});
}

// A capture that cannot be pointed at the new set (a process went between the listing and
// the call) is built anew for it.
TEST_F(PumpTest, AFailedRetargetFallsBackToARebuild) {
  buildZoom();
  sentEvents();
  const uint64_t helper = sim_.addProcess({.pid = 77, .appId = "us.zoom.xos"});
  sim_.fail({.operation = Operation::kRetarget}, kAudioNoSuchProcess, testing::Times::kOnce);
  watch();
  EXPECT_THAT(log_.text(), HasSubstr("cannot change the captured processes in place: "));
  EXPECT_THAT(log_.text(), HasSubstr("reopening the capture\n"));
  EXPECT_EQ(sim_.targetOf(1), std::nullopt);  // closed
  EXPECT_EQ(sim_.targetOf(2), (std::vector<uint64_t>{zoom_, helper}));
  const auto events = sentEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["processes"], Event({42, 77}));
  EXPECT_EQ(events[0]["restart"], "process_change");
  EXPECT_TRUE(fatalErrors_.empty());
}

}  // namespace
}  // namespace vaskerel
