// The capture as start() runs it: nothing pumps on a beat. The FIFO's wake sends each
// frame on the IO cycle that completes it, the audio server's notices bring the watch,
// and a slow look finds silence; kNoTimers leaves no other timer that could do it.
#include <gmock/gmock.h>

#include "capture/capture_fixture.h"
#include "pipeline/pcm.h"
#include "support/pcm_bytes.h"

namespace vaskerel {
namespace {

using testing::appendInt16LittleEndian;

using testing::CaptureFixture;
using testing::Frame;
using testing::IOConstant;
using testing::IONoCallbacks;
using testing::SimAudioSystem;

class WakeTest : public CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    zoom_ = sim_.addProcess({.pid = 42, .appId = "us.zoom.xos", .output = true});
  }
  void TearDown() override {
    // The handler that sent what the test waited for may still be running, and must not
    // be the one that lets the capturer go while the simulation goes.
    if (capturer_) onWorkQueue([] {});
    CaptureFixture::TearDown();
  }
  void startAndReadStarted() {
    capturer_->start();
    ASSERT_TRUE(testing::readUntilEvent(pair_.parent(), "started")) << "no \"started\"";
  }
  // Waits for the next frame from the socket; empty when none came within the limit.
  std::string nextAudio() {
    const std::optional<Frame> frame = testing::readFrame(pair_.parent());
    if (!frame || !frame->isAudio()) return {};
    return frame->payload;
  }
  uint64_t zoom_ = 0;
};

// At 16 kHz mono the resampler passes samples through: the input of a frame is 1600
// samples, and each frame must leave once its last sample came, with no timer at all.
TEST_F(WakeTest, EachFrameLeavesWhenItsInputIsComplete) {
  sim_.setFormat(SimAudioSystem::floatFormat(16000, 1));
  make();
  startAndReadStarted();
  std::vector<uint8_t> pcm;
  appendInt16LittleEndian(std::vector<float>(1600, 0.5f), pcm);
  const std::string wholeFrame(pcm.begin(), pcm.end());

  const struct {
    std::vector<uint32_t> callbacks;  // frames of each IO cycle
    size_t frames;                    // audio frames that they complete
  } steps[] = {
      {{1599, 1}, 1},   // the last sample completes it
      {{3250}, 2},      // two in one cycle, 50 samples left over
      {{1549, 1}, 1},   // with the 50 left over
      {{800, 850}, 1},  // 50 left over again
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    for (const uint32_t frames : steps[i].callbacks) {
      sim_.setIO({.framesPerCallback = frames, .content = IOConstant{0.5f}});
      ASSERT_TRUE(sim_.deliver(1));
    }
    for (size_t n = 0; n < steps[i].frames; ++n)
      ASSERT_EQ(nextAudio(), wholeFrame) << "step " << i << ", frame " << n;
  }

  // The stop sends the 50 samples that wait, as a short frame, and nothing more.
  EXPECT_EQ(capturer_->stop(true, 10).value_or(Event::object())["tap_removed"], true);
  const auto rest = sentFrames();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_TRUE(rest[0].isAudio());
  EXPECT_EQ(rest[0].payload, wholeFrame.substr(0, 100));
}

// A client that comes is noticed: once the notices settle, the watch rebuilds the
// capture for it, with no watch timer.
TEST_F(WakeTest, ANoticeBringsTheWatchOnceItSettles) {
  make("us.zoom.xos", {.watch = kNever,
                       .waiting = kNever,
                       .silence = kNever,
                       .settle = std::chrono::milliseconds(20)});
  startAndReadStarted();
  sim_.addProcess({.pid = 77, .appId = "us.zoom.xos"});
  const auto restarted = testing::readUntilEvent(pair_.parent(), "started");
  ASSERT_TRUE(restarted) << "no rebuild after the notice";
  EXPECT_EQ((*restarted)["processes"], Event({42, 77}));
  EXPECT_EQ((*restarted)["restart"], "process_change");
}

// No callback ever comes while the tapped application plays: the slow look reports it.
TEST_F(WakeTest, TheLookForSilenceRunsUntilItReports) {
  sim_.setIO({.content = IONoCallbacks{}});
  make("us.zoom.xos", {.watch = kNever,
                       .waiting = kNever,
                       .silence = std::chrono::milliseconds(5),
                       .settle = kNever});
  startAndReadStarted();
  advanceClock(10);
  const auto silent = testing::readUntilEvent(pair_.parent(), "silent");
  ASSERT_TRUE(silent) << "no \"silent\" without a pump";
  EXPECT_EQ((*silent)["reason"], "no_audio");
}

}  // namespace
}  // namespace vaskerel
