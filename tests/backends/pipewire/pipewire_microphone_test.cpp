// The PipeWire backend's recording of the default input against a private headless
// instance per test (each makes and removes inputs and changes the default one): what it
// hears, which input it reports, and how it follows the default input as inputs come, go,
// change and are muted. An application plays on the default sink throughout, since a
// recording that ends up on the sink's monitor would hear it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "backends/pipewire/pipewire_audio_system.h"
#include "support/audio_checks.h"
#include "support/pipewire_support.h"
#include "support/poll.h"
#include "support/temp_dir.h"
#include "support/virtual_input.h"

namespace vaskerel {
namespace {

const testing::TempDir kHome;
[[maybe_unused]] const bool kHomeSet = ::setenv("HOME", kHome.path().c_str(), 1) == 0;
[[maybe_unused]] const bool kRemoteUnset = ::unsetenv("PIPEWIRE_REMOTE") == 0;

using testing::kToneAmplitude;
using testing::pollUntil;
using testing::TempDir;

constexpr double kApplicationTone = 1000;
constexpr auto kHearDeadline = std::chrono::seconds(10);
// What a tone is measured in: a sixth of a second at the graph's rate.
constexpr size_t kWindow = 8000;
// The private server's graph runs at its default rate, which the recordings take.
constexpr double kGraphRate = 48000;
constexpr double kHeard = kToneAmplitude / 2;
constexpr double kNotHeard = kToneAmplitude / 50;

// Keeps what a recording delivers.
class MonoMeter {
 public:
  CaptureCallback block() {
    return [this](const CaptureChunk& chunk) {
      std::lock_guard guard(mutex_);
      if (chunk.channels != 1 || chunk.planes.size() != 1) {
        badChunks_ += 1;
        return;
      }
      samples_.insert(samples_.end(), chunk.planes[0], chunk.planes[0] + chunk.frames);
    };
  }
  size_t frames() const {
    std::lock_guard guard(mutex_);
    return samples_.size();
  }
  size_t badChunks() const {
    std::lock_guard guard(mutex_);
    return badChunks_;
  }
  // The tone's amplitude in the last kWindow samples; 0 while fewer came.
  double amplitude(double frequency, double rate) const {
    std::lock_guard guard(mutex_);
    if (samples_.size() < kWindow) return 0;
    return testing::toneAmplitude(
        std::span<const float>(samples_).subspan(samples_.size() - kWindow), frequency, rate);
  }
  void clear() {
    std::lock_guard guard(mutex_);
    samples_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  size_t badChunks_ = 0;
};

class MicrophoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    audio_ = makePipeWireAudioSystem({.server = server_.socket()});
    // Another application's tone on the default sink, and a capture of that sink that
    // shows it is there and serves as a clock.
    app_.emplace(folder_.path(), "sinkplayer", kApplicationTone, kToneAmplitude, runtime());
    auto capture = audio_->openCapture(CaptureTarget{{}, "microphone-test clock"});
    ASSERT_TRUE(capture) << capture.error().detail;
    clock_ = std::move(*capture);
    ASSERT_EQ(clock_->start(sinkMeter_.block()), kAudioOK);
    ASSERT_TRUE(pollUntil([&] { return sinkLevel() > kHeard; }, kHearDeadline))
        << "the application is not heard on the default sink";
  }
  void TearDown() override {
    if (microphone_) microphone_->stop();
    microphone_.reset();
    if (clock_) clock_->close();
    clock_.reset();
    players_.clear();
    if (app_) app_->quit();
  }

  std::string runtime() const { return runtimeDir_.path().string(); }
  double sinkLevel() const { return sinkMeter_.amplitude(kApplicationTone, 24000, 0, 48000); }

  // A virtual input playing `frequency`.
  std::unique_ptr<testing::VirtualInput> input(const std::string& name, double frequency) {
    auto made = testing::makePipeWireInput(runtimeDir_.path(), name, "Test input " + name);
    if (!made) return nullptr;
    const auto wav = folder_.path() / (name + ".wav");
    testing::writeToneWav(wav, {frequency, kToneAmplitude, kToneAmplitude}, 60);
    auto player = made->play(wav);
    if (!player) return nullptr;
    players_.push_back(std::move(player));
    return made;
  }

  // The same, made the default input.
  std::unique_ptr<testing::VirtualInput> defaultInput(const std::string& name, double frequency) {
    auto made = input(name, frequency);
    return made && made->makeDefault() ? std::move(made) : nullptr;
  }

  void openMicrophone() {
    auto opened = audio_->openMicrophone("microphone-test", [this] { changes_ += 1; });
    ASSERT_TRUE(opened) << opened.error().detail;
    microphone_ = std::move(*opened);
    EXPECT_EQ(microphone_->rate(), kGraphRate);
    ASSERT_EQ(microphone_->start(meter_.block()), kAudioOK);
  }

  // The tone comes, and a window later it is all that comes of the tones that play.
  bool hears(double frequency) {
    if (!pollUntil([&] { return meter_.amplitude(frequency, kGraphRate) > kHeard; }, kHearDeadline)) {
      return false;
    }
    const size_t until = meter_.frames() + kWindow;
    return pollUntil([&] { return meter_.frames() >= until; }, kHearDeadline);
  }
  // The input that the recording reports comes to be `name` (its description), or none.
  bool reports(const std::optional<std::string>& description) {
    const bool reported = pollUntil(
        [&] {
          const auto now = microphone_->input();
          return description ? now && now->name == *description : !now;
        },
        kHearDeadline);
    if (!reported) {
      const auto now = microphone_->input();
      ADD_FAILURE() << "the recording reports " << (now ? "\"" + now->name + "\"" : "no input");
    }
    return reported;
  }
  // Waits until the sink's capture has received another `frames` frames.
  void letTimePass(size_t frames) {
    const size_t until = sinkMeter_.frames() + frames;
    ASSERT_TRUE(pollUntil([&] { return sinkMeter_.frames() >= until; }, kHearDeadline));
  }

  TempDir runtimeDir_;
  TempDir folder_;
  testing::HeadlessPipeWire server_{VASKEREL_PIPEWIRE_HEADLESS, runtimeDir_.path()};
  std::unique_ptr<AudioSystem> audio_;
  std::optional<testing::FakeMeetingApp> app_;
  testing::ToneMeter sinkMeter_;
  std::unique_ptr<AudioCapture> clock_;
  std::vector<std::unique_ptr<testing::ChildProcess>> players_;
  MonoMeter meter_;
  std::atomic<int> changes_ = 0;
  std::unique_ptr<AudioMicrophone> microphone_;
};

TEST_F(MicrophoneTest, HearsTheDefaultInputAndNotTheApplications) {
  auto first = defaultInput("mictest-one", 440);
  ASSERT_TRUE(first);
  openMicrophone();

  ASSERT_TRUE(hears(440));
  EXPECT_LT(meter_.amplitude(kApplicationTone, kGraphRate), kNotHeard);
  EXPECT_EQ(meter_.badChunks(), 0u);
  ASSERT_TRUE(reports(first->description()));
  EXPECT_EQ(
      microphone_->input(),
      (InputInfo{.name = first->description(), .rate = 48000, .channels = 1, .muted = false}));
}

TEST_F(MicrophoneTest, WithNoInputRecordsNothingOfTheSinkUntilOneComes) {
  // The session manager links the recording to the sink's monitor while there is no input.
  openMicrophone();
  EXPECT_EQ(microphone_->input(), std::nullopt);
  letTimePass(48000);
  EXPECT_EQ(meter_.frames(), 0u);

  const int before = changes_.load();
  auto first = defaultInput("mictest-late", 440);
  ASSERT_TRUE(first);
  ASSERT_TRUE(reports(first->description()));
  EXPECT_GT(changes_.load(), before);
  ASSERT_TRUE(hears(440));
  EXPECT_LT(meter_.amplitude(kApplicationTone, kGraphRate), kNotHeard);
}

TEST_F(MicrophoneTest, FollowsAChangeOfTheDefaultInput) {
  auto first = input("mictest-first", 440);
  auto second = input("mictest-second", 660);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->makeDefault());
  openMicrophone();
  ASSERT_TRUE(hears(440));
  ASSERT_TRUE(reports(first->description()));

  const int before = changes_.load();
  ASSERT_TRUE(second->makeDefault());
  ASSERT_TRUE(reports(second->description()));
  EXPECT_GT(changes_.load(), before);
  ASSERT_TRUE(hears(660));
  EXPECT_LT(meter_.amplitude(440, kGraphRate), kNotHeard);
  EXPECT_LT(meter_.amplitude(kApplicationTone, kGraphRate), kNotHeard);
}

TEST_F(MicrophoneTest, ARemovedInputGivesNoneAndTheNextOneIsRecorded) {
  auto first = defaultInput("mictest-gone", 440);
  ASSERT_TRUE(first);
  openMicrophone();
  ASSERT_TRUE(hears(440));

  int before = changes_.load();
  ASSERT_TRUE(first->remove());
  ASSERT_TRUE(reports(std::nullopt));
  EXPECT_GT(changes_.load(), before);
  // What was in flight has come; from now on nothing comes, the sink's monitor least.
  letTimePass(9600);
  const size_t frames = meter_.frames();
  letTimePass(48000);
  EXPECT_EQ(meter_.frames(), frames);

  before = changes_.load();
  auto next = defaultInput("mictest-next", 660);
  ASSERT_TRUE(next);
  ASSERT_TRUE(reports(next->description()));
  EXPECT_GT(changes_.load(), before);
  ASSERT_TRUE(hears(660));
  EXPECT_LT(meter_.amplitude(kApplicationTone, kGraphRate), kNotHeard);
}

TEST_F(MicrophoneTest, ReportsMute) {
  auto first = defaultInput("mictest-mute", 440);
  ASSERT_TRUE(first);
  openMicrophone();
  ASSERT_TRUE(reports(first->description()));

  for (const bool muted : {true, false}) {
    const int before = changes_.load();
    ASSERT_TRUE(first->setMuted(muted));
    EXPECT_TRUE(pollUntil(
        [&] {
          const auto now = microphone_->input();
          return now && now->muted == muted;
        },
        kHearDeadline))
        << "muted " << muted;
    EXPECT_GT(changes_.load(), before);
  }
}

TEST_F(MicrophoneTest, AStoppedRecordingDeliversNothingAndStartsAgain) {
  auto first = defaultInput("mictest-stop", 440);
  ASSERT_TRUE(first);
  openMicrophone();
  ASSERT_TRUE(hears(440));

  ASSERT_EQ(microphone_->stop(), kAudioOK);
  const size_t frames = meter_.frames();
  letTimePass(24000);
  EXPECT_EQ(meter_.frames(), frames);

  meter_.clear();
  ASSERT_EQ(microphone_->start(meter_.block()), kAudioOK);
  EXPECT_TRUE(hears(440));
}

TEST_F(MicrophoneTest, RecordsAgainOnceTheServerIsBack) {
  auto first = defaultInput("mictest-before", 440);
  ASSERT_TRUE(first);
  openMicrophone();
  ASSERT_TRUE(hears(440));

  players_.clear();
  app_->quit();
  app_.reset();
  ASSERT_TRUE(server_.stop());
  ASSERT_TRUE(reports(std::nullopt));
  ASSERT_TRUE(server_.start());
  auto next = defaultInput("mictest-after", 660);
  ASSERT_TRUE(next);
  ASSERT_TRUE(reports(next->description()));
  EXPECT_TRUE(hears(660));
}

}  // namespace
}  // namespace vaskerel
