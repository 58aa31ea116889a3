// The PulseAudio backend's recording of the default input, on private servers of the
// tests' own: virtual inputs (null sinks whose monitors are made the default source) that
// play tones, an application that plays another tone on the default sink, and inputs that
// change, go away, come back and are muted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "backends/pulse/pulse_audio_system.h"
#include "support/audio_checks.h"
#include "support/pipewire_support.h"
#include "support/poll.h"
#include "support/temp_dir.h"
#include "support/virtual_input.h"

namespace vaskerel {
namespace {

using testing::ChildProcess;
using testing::kServerWait;
using testing::kToneAmplitude;
using testing::pollUntil;
using testing::TempDir;
using testing::VirtualInput;

constexpr double kRate = 16000;
constexpr size_t kMeasured = 8000;  // half a second
constexpr double kInputTone = 440;
constexpr double kSecondTone = 700;
constexpr double kApplicationTone = 1000;

// Keeps what the recording delivers, and how often it said that its input changed.
class MonoMeter {
 public:
  CaptureCallback block() {
    return [this](const CaptureChunk& chunk) {
      std::lock_guard lock(mutex_);
      EXPECT_EQ(chunk.channels, 1u);
      samples_.insert(samples_.end(), chunk.planes[0], chunk.planes[0] + chunk.frames);
    };
  }
  std::function<void()> changed() {
    return [this] { ++changes_; };
  }
  size_t frames() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    samples_.clear();
  }
  // The level of `frequency` in the last half second, in dB of the tones' amplitude.
  double level(double frequency) const {
    std::lock_guard lock(mutex_);
    if (samples_.size() < kMeasured) return -1000;
    const std::span<const float> last(samples_.data() + samples_.size() - kMeasured, kMeasured);
    return testing::decibels(testing::toneAmplitude(last, frequency, kRate), kToneAmplitude);
  }
  // Hears until the last half second carries `frequency` at the tones' amplitude.
  bool hears(double frequency) const {
    return pollUntil([&] { return std::abs(level(frequency)) < 1.0; }, kServerWait);
  }
  int changes() const { return changes_.load(); }

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::atomic<int> changes_ = 0;
};

class PulseMicrophone : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    audio = makePulseAudioSystem({.server = socket});
  }
  void TearDown() override {
    microphone.reset();
    players.clear();
    inputs.clear();
  }

  // A virtual input that plays `frequency` from now on, made the default when asked.
  VirtualInput* addInput(const std::string& name, double frequency, bool makeDefault = true) {
    auto input = testing::makePulseInput(runtime.path(), name, "Test input " + name);
    EXPECT_TRUE(input) << "cannot make " << name;
    if (!input) return nullptr;
    const auto wav = folder.path() / (name + ".wav");
    testing::writeToneWav(wav, {frequency, kToneAmplitude, kToneAmplitude}, 60,
                          static_cast<int>(input->rate()));
    players.push_back(input->play(wav));
    EXPECT_TRUE(players.back());
    if (makeDefault) {
      EXPECT_TRUE(input->makeDefault());
    }
    inputs.push_back(std::move(input));
    return inputs.back().get();
  }

  // Opens the recording and starts it into the meter.
  bool record() {
    auto opened = audio->openMicrophone(streamName, meter.changed());
    EXPECT_TRUE(opened) << opened.error().detail;
    if (!opened) return false;
    microphone = std::move(*opened);
    EXPECT_EQ(microphone->rate(), kRate);
    return microphone->start(meter.block()) == kAudioOK;
  }

  // Waits until the recording reports the input (or none).
  bool reports(const VirtualInput* input) {
    return pollUntil(
        [&] {
          const auto now = microphone->input();
          return input == nullptr ? !now : now && now->name == input->description();
        },
        kServerWait);
  }

  // An application that plays on the default sink, which the recording must never hear;
  // true once the server lists its stream beside those that play into the inputs.
  bool playOnTheDefaultSink() {
    const auto wav = folder.path() / "application.wav";
    testing::writeToneWav(wav, {kApplicationTone, kToneAmplitude, kToneAmplitude}, 60);
    players.push_back(std::make_unique<ChildProcess>(
        testing::clientCommand({"paplay", wav.string()}, runtime.path().string())));
    return pollUntil([&] {
      const auto listed = testing::pactl(runtime.path().string(), {"list", "short", "sink-inputs"});
      return std::count(listed.out.begin(), listed.out.end(), '\n') ==
             static_cast<std::ptrdiff_t>(players.size());
    });
  }

  // Hears the application on the default sink's monitor, through a capture of everything:
  // audio that the recording would have had, had it recorded the monitor, came meanwhile.
  bool applicationPlayedMeanwhile() {
    testing::ToneMeter played;
    auto capture = testing::startCapture(*audio, {}, played);
    if (!capture) return false;
    const bool heard = testing::hearTone(played, {kApplicationTone, kToneAmplitude, kToneAmplitude},
                                         testing::kMeasureFrames);
    testing::expectClosed(*capture);
    return heard;
  }

  // The properties of our record stream as the server lists them; null when it has none.
  nlohmann::json ourStreamProperties() {
    const auto listed =
        testing::pactl(runtime.path().string(), {"-f", "json", "list", "source-outputs"});
    const auto outputs = nlohmann::json::parse(listed.out, nullptr, false);
    for (const auto& output : outputs.is_array() ? outputs : nlohmann::json::array()) {
      const auto& properties = output.value("properties", nlohmann::json::object());
      if (properties.value("media.name", "") == streamName) return properties;
    }
    return nullptr;
  }

  // How many record streams of ours the server has.
  int ourStreams() {
    const auto result = testing::pactl(runtime.path().string(), {"list", "source-outputs"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return static_cast<int>(testing::streamsCalled(result.out, streamName));
  }

  TempDir runtime;
  TempDir folder;
  testing::HeadlessPipeWire server{VASKEREL_PULSE_HEADLESS, runtime.path()};
  const std::string socket = "unix:" + runtime.path().string() + "/pulse/native";
  const std::string streamName = "pulse-microphone-test-" + std::to_string(::getpid());
  std::unique_ptr<AudioSystem> audio;
  MonoMeter meter;  // outlives the recording that feeds it
  std::vector<std::unique_ptr<VirtualInput>> inputs;
  std::vector<std::unique_ptr<ChildProcess>> players;
  std::unique_ptr<AudioMicrophone> microphone;
};

TEST_F(PulseMicrophone, RecordsTheDefaultInputAndNotWhatApplicationsPlay) {
  const VirtualInput* input = addInput("vaskerel-mic", kInputTone);
  ASSERT_TRUE(input);
  ASSERT_TRUE(playOnTheDefaultSink());
  ASSERT_TRUE(record());

  EXPECT_TRUE(meter.hears(kInputTone));
  EXPECT_LT(meter.level(kApplicationTone), -60.0);
  EXPECT_EQ(microphone->input(),
            (InputInfo{.name = input->description(), .rate = 48000, .channels = 1}));
  EXPECT_EQ(ourStreams(), 1);
  // The desktop shows the helper as the application that records; no role that would make
  // the server pause the music, as module-role-cork does for a "phone" stream.
  const auto properties = ourStreamProperties();
  ASSERT_TRUE(properties.is_object());
  EXPECT_EQ(properties.value("application.name", ""), "vaskerel-audio");
  EXPECT_FALSE(properties.contains("media.role")) << properties.dump();
  EXPECT_EQ(microphone->stop(), kAudioOK);
  microphone.reset();
  EXPECT_TRUE(pollUntil([&] { return ourStreams() == 0; }));
}

TEST_F(PulseMicrophone, FollowsTheDefaultInputToAnotherOne) {
  ASSERT_TRUE(addInput("vaskerel-mic", kInputTone));
  VirtualInput* second = addInput("vaskerel-second-mic", kSecondTone, false);
  ASSERT_TRUE(second);
  ASSERT_TRUE(record());
  ASSERT_TRUE(meter.hears(kInputTone));
  const int before = meter.changes();

  ASSERT_TRUE(second->makeDefault());
  EXPECT_TRUE(reports(second));
  EXPECT_GT(meter.changes(), before);
  // The first input's stream went before the recording reported the second.
  meter.clear();
  EXPECT_TRUE(meter.hears(kSecondTone));
  EXPECT_LT(meter.level(kInputTone), -60.0);
  EXPECT_EQ(ourStreams(), 1);
}

TEST_F(PulseMicrophone, AnInputThatGoesAwayLeavesNoneUntilTheNextOneComes) {
  VirtualInput* input = addInput("vaskerel-mic", kInputTone);
  ASSERT_TRUE(input);
  ASSERT_TRUE(playOnTheDefaultSink());
  ASSERT_TRUE(record());
  ASSERT_TRUE(meter.hears(kInputTone));
  const int before = meter.changes();

  // The server falls back to the default sink's monitor, which is never recorded.
  ASSERT_TRUE(input->remove());
  EXPECT_TRUE(reports(nullptr));
  EXPECT_GT(meter.changes(), before);
  EXPECT_TRUE(pollUntil([&] {
    const auto fallback = testing::pactl(runtime.path().string(), {"get-default-source"});
    return fallback.out.find("vaskerel-null-sink.monitor") != std::string::npos;
  }));
  EXPECT_TRUE(pollUntil([&] { return ourStreams() == 0; }));
  meter.clear();
  EXPECT_TRUE(applicationPlayedMeanwhile());
  EXPECT_EQ(meter.frames(), 0u);
  EXPECT_EQ(microphone->input(), std::nullopt);

  const VirtualInput* next = addInput("vaskerel-next-mic", kSecondTone);
  ASSERT_TRUE(next);
  EXPECT_TRUE(reports(next));
  EXPECT_TRUE(meter.hears(kSecondTone));
  EXPECT_LT(meter.level(kApplicationTone), -60.0);
}

TEST_F(PulseMicrophone, TheDefaultSinksMonitorIsNoInput) {
  ASSERT_TRUE(addInput("vaskerel-mic", kInputTone));
  ASSERT_TRUE(playOnTheDefaultSink());
  ASSERT_TRUE(record());
  ASSERT_TRUE(meter.hears(kInputTone));

  // Chosen by the user, it still carries what the applications play.
  const auto chosen =
      testing::pactl(runtime.path().string(), {"set-default-source", "vaskerel-null-sink.monitor"});
  ASSERT_EQ(chosen.exitStatus, 0) << chosen.err;
  EXPECT_TRUE(reports(nullptr));
  EXPECT_TRUE(pollUntil([&] { return ourStreams() == 0; }));
  meter.clear();
  EXPECT_TRUE(applicationPlayedMeanwhile());
  EXPECT_EQ(meter.frames(), 0u);
  EXPECT_EQ(microphone->input(), std::nullopt);
}

TEST_F(PulseMicrophone, ReportsMuteAndUnmute) {
  VirtualInput* input = addInput("vaskerel-mic", kInputTone);
  ASSERT_TRUE(input);
  ASSERT_TRUE(record());
  ASSERT_TRUE(meter.hears(kInputTone));

  for (const bool muted : {true, false}) {
    SCOPED_TRACE(muted ? "muted" : "unmuted");
    const int before = meter.changes();
    ASSERT_TRUE(input->setMuted(muted));
    EXPECT_TRUE(pollUntil([&] {
      const auto now = microphone->input();
      return now && now->muted == muted;
    }));
    EXPECT_GT(meter.changes(), before);
    // A muted input records silence.
    EXPECT_TRUE(pollUntil(
        [&] {
          return muted ? meter.level(kInputTone) < -60.0 : std::abs(meter.level(kInputTone)) < 1.0;
        },
        kServerWait));
  }
}

TEST_F(PulseMicrophone, ALostServerLeavesNoInputAndARecordingOnTheNextOne) {
  ASSERT_TRUE(addInput("vaskerel-mic", kInputTone));
  ASSERT_TRUE(record());
  ASSERT_TRUE(meter.hears(kInputTone));
  const int before = meter.changes();

  players.clear();
  inputs.clear();
  ASSERT_TRUE(server.stop());
  EXPECT_TRUE(reports(nullptr));
  EXPECT_GT(meter.changes(), before);

  // The backend connects again on its next call, and the recording follows.
  ASSERT_TRUE(server.start());
  const VirtualInput* input = addInput("vaskerel-mic", kSecondTone);
  ASSERT_TRUE(input);
  EXPECT_TRUE(pollUntil([&] { return static_cast<bool>(audio->processes()); }, kServerWait));
  EXPECT_TRUE(reports(input));
  meter.clear();
  EXPECT_TRUE(meter.hears(kSecondTone));
}

}  // namespace
}  // namespace vaskerel
