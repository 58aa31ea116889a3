// The microphone beside the capture, on the simulated server: its frames, its events and
// its failures.
#include <gmock/gmock.h>

#include <cmath>
#include <random>
#include <vector>

#include "capture/capture_fixture.h"
#include "capture/microphone_watch.h"
#include "messaging/event.h"

namespace vaskerel {
namespace {

using testing::Frame;
using testing::IOConstant;
using testing::Operation;
using testing::SimAudioSystem;

constexpr size_t kFrameSamples = 1600;

int16_t firstSample(const Frame& frame) {
  return static_cast<int16_t>(frame.payload.at(0) | (frame.payload.at(1) << 8));
}

class MicrophoneTest : public testing::CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    // At 16 kHz mono the resampler passes samples through, so levels are exact.
    sim_.setFormat(SimAudioSystem::floatFormat(16000, 1));
    sim_.addProcess({.pid = 42, .appId = "us.zoom.xos", .output = true});
  }

  // Starts with the microphone and waits for "started", or a fatal error.
  void start(bool echoCancel = false) {
    microphone_ = {.record = true, .echoCancel = echoCancel};
    make();
    capturer_->start();
    ASSERT_TRUE(runMainUntil([&] {
      collect();
      for (const auto& frame : frames_) {
        if (frame.isJSON() && frame.json()["event"] == "started") return true;
      }
      return !fatalErrors_.empty();
    }));
  }
  void collect() {
    for (auto& frame : sentFrames())
      frames_.push_back(std::move(frame));
  }
  void deliverMicrophone(size_t samples, float level) {
    const std::vector<float> block(samples, level);
    ASSERT_TRUE(sim_.input().deliver(block));
  }
  void deliverAudio(uint32_t samples, float level) {
    sim_.setIO({.framesPerCallback = samples, .content = IOConstant{level}});
    ASSERT_TRUE(sim_.deliver(1));
  }
  // The types of the audio frames so far, in order: "AMAM…".
  std::string audioTypes() {
    collect();
    std::string types;
    for (const auto& frame : frames_) {
      if (!frame.isJSON()) types += static_cast<char>(frame.type);
    }
    return types;
  }
  std::optional<Event> eventNamed(const std::string& name) {
    for (const auto& frame : frames_) {
      if (frame.isJSON() && frame.json()["event"] == name) return frame.json();
    }
    return std::nullopt;
  }

  std::vector<Frame> frames_;
};

TEST_F(MicrophoneTest, FramesGoOutInPairsOfTheSameTime) {
  start();
  ASSERT_TRUE(fatalErrors_.empty());
  deliverAudio(2 * kFrameSamples, 0.5F);
  deliverMicrophone(kFrameSamples, 0.25F);
  pump();
  EXPECT_EQ(audioTypes(), "AM");  // the second A waits for its M
  deliverMicrophone(kFrameSamples + 100, -0.25F);
  pump();
  EXPECT_EQ(audioTypes(), "AMAM");
  std::vector<int16_t> levels;
  for (const auto& frame : frames_) {
    if (!frame.isJSON()) {
      EXPECT_EQ(frame.payload.size(), 2 * kFrameSamples);
      levels.push_back(firstSample(frame));
    }
  }
  EXPECT_THAT(levels, ::testing::ElementsAre(16384, 8192, 16384, -8192));
}

TEST_F(MicrophoneTest, StartedDescribesTheInput) {
  start();
  const auto started = eventNamed("started");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->value("microphone", Event()), (Event{{"available", true},
                                                          {"channels", 2},
                                                          {"echo_cancel", false},
                                                          {"muted", false},
                                                          {"name", "Simulated Microphone"},
                                                          {"rate", 48000}}));
  EXPECT_EQ(sim_.input().openRecordings(), 1u);
  EXPECT_TRUE(sim_.input().started());
  EXPECT_FALSE(sim_.input().lastName().empty());
}

TEST_F(MicrophoneTest, ChangesOfTheInputAreReportedInOrder) {
  start();
  const InputInfo headset{"USB Headset", 16000, 1, false};
  const struct {
    std::optional<InputInfo> input;
    const char* change;
  } steps[] = {
      {headset, "input"},
      {InputInfo{"USB Headset", 16000, 1, true}, "muted"},
      {std::nullopt, "gone"},
      {headset, "back"},
  };
  for (const auto& step : steps) {
    sim_.input().setInput(step.input);
    ASSERT_TRUE(runMainUntil([&] {
      collect();
      return !frames_.empty() && frames_.back().isJSON() &&
             frames_.back().json()["event"] == "microphone";
    })) << step.change;
    const Event event = frames_.back().json();
    EXPECT_EQ(event.value("change", ""), step.change);
    EXPECT_EQ(event.value("microphone", Event()), microphoneRecord(step.input, false));
    frames_.clear();
  }
}

TEST_F(MicrophoneTest, WithoutTheOptionNoInputIsOpened) {
  make();
  capturer_->start();
  ASSERT_TRUE(runMainUntil([&] {
    collect();
    return eventNamed("started").has_value();
  }));
  EXPECT_FALSE(eventNamed("started")->contains("microphone"));
  EXPECT_EQ(callsOf(Operation::kOpenMicrophone), 0u);
  EXPECT_EQ(sim_.input().openRecordings(), 0u);
  deliverAudio(2 * kFrameSamples, 0.5F);
  pump();
  EXPECT_EQ(audioTypes(), "AA");
}

TEST_F(MicrophoneTest, AnInputThatCannotBeRecordedEndsTheCapture) {
  sim_.fail({.operation = Operation::kOpenMicrophone}, kAudioFailed);
  start();
  ASSERT_EQ(fatalErrors_.size(), 1u);
  EXPECT_EQ(fatalErrors_[0].stage, "microphone");
  EXPECT_EQ(fatalErrors_[0].status, kAudioFailed);
  EXPECT_FALSE(eventNamed("started"));
}

TEST_F(MicrophoneTest, TheLastFramesArePairedToo) {
  start();
  deliverAudio(kFrameSamples + 300, 0.5F);
  deliverMicrophone(kFrameSamples + 100, 0.25F);
  pump();
  EXPECT_EQ(capturer_->stop(true, 5).has_value(), true);
  std::vector<size_t> sizes;
  audioTypes();
  for (const auto& frame : frames_) {
    if (!frame.isJSON()) sizes.push_back(frame.payload.size());
  }
  // The shorter side is padded with silence to the longer one's length.
  EXPECT_EQ(audioTypes(), "AMAM");
  EXPECT_THAT(sizes, ::testing::ElementsAre(3200, 3200, 600, 600));
}

// The canceller takes the applications' audio as what the speakers played: the
// microphone's copy of it, 60 ms later and 6 dB down, fades out of `M`, and a voice of
// the user's own stays.
TEST_F(MicrophoneTest, TheEchoOfTheOtherSideLeavesTheMicrophone) {
  constexpr size_t kDelay = 960;
  constexpr size_t kFrames = 60;  // 6 s
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0F, 0.1F);
  auto played = std::make_shared<std::vector<float>>(kFrames * kFrameSamples);
  for (auto& sample : *played)
    sample = noise(random);
  start(true);
  ASSERT_TRUE(fatalErrors_.empty());
  sim_.setIO({.framesPerCallback = kFrameSamples, .content = testing::IOSamples{played}});
  std::vector<float> echo(kFrameSamples);
  double echoEnergy = 0;
  for (size_t frame = 0; frame < kFrames; ++frame) {
    ASSERT_TRUE(sim_.deliver(1));
    for (size_t i = 0; i < kFrameSamples; ++i) {
      const size_t n = frame * kFrameSamples + i;
      echo[i] = n >= kDelay ? 0.5F * (*played)[n - kDelay] : 0.0F;
      if (frame >= kFrames - 10) echoEnergy += echo[i] * echo[i];
    }
    ASSERT_TRUE(sim_.input().deliver(echo));
    pump();
  }
  double left = 0;
  size_t seen = 0;
  collect();
  for (const auto& frame : frames_) {
    if (frame.type != 'M') continue;
    if (++seen <= kFrames - 10) continue;
    for (size_t i = 0; i + 1 < frame.payload.size(); i += 2) {
      const double sample =
          static_cast<int16_t>(frame.payload[i] | (frame.payload[i + 1] << 8)) / 32768.0;
      left += sample * sample;
    }
  }
  ASSERT_EQ(seen, kFrames);
  // The last second: at least 20 dB less than the echo that came in.
  EXPECT_LT(10 * std::log10(left / echoEnergy), -20.0);
}

TEST(MicrophoneChange, NamesWhatTheParentSees) {
  const InputInfo mic{"Built-in", 48000, 2, false};
  const InputInfo muted{"Built-in", 48000, 2, true};
  const InputInfo other{"Headset", 48000, 2, false};
  const InputInfo otherRate{"Built-in", 44100, 2, false};
  const struct {
    std::optional<InputInfo> before;
    std::optional<InputInfo> after;
    const char* expected;
  } cases[] = {
      {std::nullopt, std::nullopt, nullptr},
      {mic, mic, nullptr},
      {mic, other, "input"},
      {mic, otherRate, "input"},
      {mic, std::nullopt, "gone"},
      {std::nullopt, mic, "back"},
      {mic, muted, "muted"},
      {muted, mic, "unmuted"},
      {muted, other, "input"},
  };
  for (const auto& c : cases) {
    const char* name = MicrophoneWatch::changeName(c.before, c.after);
    EXPECT_EQ(name ? std::string(name) : "none", c.expected ? std::string(c.expected) : "none");
  }
}

}  // namespace
}  // namespace vaskerel
