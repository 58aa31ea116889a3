// The pump and the silence check, run by hand on the work queue.
#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "capture/capture_fixture.h"
#include "messaging/event.h"
#include "messaging/log.h"
#include "platform/own_process.h"
#include "protocol/messages.h"

namespace vaskerel {
namespace {

using ::testing::HasSubstr;
using testing::IOConstant;
using testing::IONoCallbacks;
using testing::IOScript;
using testing::IOSilence;
using testing::IOSine;
using ::testing::Not;
using testing::Operation;
using testing::SimAudioSystem;

const Event kSilentZeros{
    {"event", "silent"}, {"reason", "zeros"}, {"seconds", 10}, {"hint", protocol::kSilentHint}};
const Event kSilentNoAudio{
    {"event", "silent"}, {"reason", "no_audio"}, {"seconds", 10}, {"hint", protocol::kSilentHint}};

class PumpTest : public testing::OneClientFixture {
 protected:
  void expectMeanOfTheChannels();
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
  EXPECT_EQ(testing::occurrences(text, "frames (drain too slow)"), 1u);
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

}  // namespace
}  // namespace vaskerel
