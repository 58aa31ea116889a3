// Opening and starting the capture stream in the protocol's steps, and tearing it down.
#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "capture/capture_fixture.h"
#include "platform/own_process.h"

namespace vaskerel {
namespace {

using testing::Call;
using ::testing::ElementsAre;
using testing::Operation;
using testing::SimAudioSystem;
using testing::Times;

constexpr AudioStatus kWhat = kAudioFailed;

const Event kCleanAll{{"ioproc_destroy_status", 0},
                      {"aggregate_destroy_status", 0},
                      {"aggregate_removed", true},
                      {"tap_destroy_status", 0},
                      {"tap_removed", true}};

class BuildTest : public testing::OneClientFixture {
 protected:
  std::vector<Operation> operations() const {
    std::vector<Operation> order;
    for (const Call& call : sim_.calls()) {
      if (call.operation != Operation::kProcesses) order.push_back(call.operation);
    }
    return order;
  }
};

TEST_F(BuildTest, ProcessCaptureFromStartToTeardown) {
  ASSERT_EQ(build({zoom_}, {42}), std::nullopt);
  ASSERT_TRUE(sim_.lastTarget());
  EXPECT_EQ(sim_.lastTarget()->processes, std::vector<uint64_t>{zoom_});
  EXPECT_EQ(sim_.lastTarget()->name, "Dovrane meeting tap");
  EXPECT_EQ(sim_.runningCaptures(), 1u);
  EXPECT_EQ(sentEvents(), std::vector<Event>{(Event{{"event", "started"},
                                                    {"source", "process"},
                                                    {"processes", {42}},
                                                    {"input_rate", 48000},
                                                    {"output_rate", 16000},
                                                    {"tap_channels", 2}})});
  EXPECT_THAT(log_.text(), ::testing::HasSubstr("capture started: source process, processes [42], "
                                                "48000.0 Hz, 2 ch\n"));
  EXPECT_EQ(onWorkQueue([&] { return capturer_->fifo()->capacity(); }), 480000);

  sim_.clearCalls();
  onWorkQueue([&] { capturer_->teardown(); });
  const Event cleanup = onWorkQueue([&] { return capturer_->cleanupResult(); });
  EXPECT_EQ(cleanup, kCleanAll);
  EXPECT_THAT(operations(), ElementsAre(Operation::kStop, Operation::kClose));
  EXPECT_EQ(sim_.openCaptures(), 0u);
  EXPECT_FALSE(onWorkQueue([&] { return capturer_->capturing(); }));
  EXPECT_THAT(log_.text(), ::testing::HasSubstr("teardown: " + jsonLine(cleanup) + "\n"));
}

TEST_F(BuildTest, NoClientIsTheGlobalCapture) {
  ASSERT_EQ(build({}, {}), std::nullopt);
  ASSERT_TRUE(sim_.lastTarget());
  EXPECT_TRUE(sim_.lastTarget()->processes.empty());
  EXPECT_EQ(sentEvents().back(),
            (Event{{"event", "started"},
                   {"source", "global"},
                   {"processes", Event::array()},
                   {"input_rate", 48000},
                   {"output_rate", 16000},
                   {"tap_channels", 2},
                   {"message",
                    "no process matched --bundles; tapping all system audio except this helper"}}));
  EXPECT_THAT(log_.text(), ::testing::HasSubstr("capture started: source global, processes [], "));
}

TEST_F(BuildTest, RestartReasonAndTwoClientsOfOneProcess) {
  const uint64_t second = sim_.addProcess({.pid = 42, .appId = "us.zoom.xos"});
  sim_.addProcess({.pid = 43, .appId = "org.mozilla.firefox", .output = true});
  const Targets targets = onWorkQueue([&] { return *capturer_->findTargets(); });
  EXPECT_EQ(targets.clients, (std::vector<uint64_t>{zoom_, second}));
  EXPECT_EQ(targets.pids, std::vector<int32_t>{42});
  ASSERT_EQ(build(targets.clients, targets.pids, "process_change"), std::nullopt);
  EXPECT_EQ(sim_.lastTarget()->processes, (std::vector<uint64_t>{zoom_, second}));
  const Event started = sentEvents().back();
  EXPECT_EQ(started["processes"], Event({42}));
  EXPECT_EQ(started["restart"], "process_change");
}

// A set-up that fails at one step: its error, and the record of what its teardown closed.
struct FailingStep {
  std::string what;
  std::optional<Operation> failing;  // the call that fails, with the error's status
  CaptureFormat format;
  HelperError error;
  Event cleanup;
  std::string openFailureDetail = {};  // what the server says when it refuses the stream
};

CaptureFormat integers(bool interleaved) {
  CaptureFormat format = SimAudioSystem::floatFormat(48000, 2);
  format.isFloat = false;
  format.bitsPerSample = 16;
  format.interleaved = interleaved;
  return format;
}

std::vector<FailingStep> failingSteps() {
  const auto usual = SimAudioSystem::floatFormat(48000, 2);
  const auto rate = [](double r) { return SimAudioSystem::floatFormat(r, 2); };
  const Event tapOnly{{"tap_destroy_status", 0}, {"tap_removed", true}};
  const std::string needed = " Hz; the capture takes 32-bit float samples of one channel or more";
  const std::string supported = " Hz (supported: 8000 to 384000 Hz)";
  return {
      {"stream refused",
       Operation::kOpenCapture,
       usual,
       {"tap_create", kWhat, "cannot open a capture stream: the audio server refused"},
       Event::object()},
      {"no server",
       Operation::kOpenCapture,
       usual,
       {"tap_create", kAudioNotRunning, "cannot open a capture stream: no audio server answers"},
       Event::object()},
      {"stream refused, in the server's words",
       Operation::kOpenCapture,
       usual,
       {"tap_create", kAudioNotReady,
        "cannot open a capture stream: PipeWire: no session manager links the stream"},
       Event::object(),
       "PipeWire: no session manager links the stream"},
      {"16-bit integers",
       std::nullopt,
       integers(true),
       {"tap_format", 0,
        "unsupported capture stream format: 16-bit integer samples, 2 channels, at 48000.0" +
            needed},
       tapOnly},
      {"planar 16-bit integers",
       std::nullopt,
       integers(false),
       {"tap_format", 0,
        "unsupported capture stream format: 16-bit integer samples, 2 channels in planes, at "
        "48000.0" +
            needed},
       tapOnly},
      {"no channels",
       std::nullopt,
       SimAudioSystem::floatFormat(48000, 0),
       {"tap_format", 0,
        "unsupported capture stream format: 32-bit float samples, 0 channels, at 48000.0" + needed},
       tapOnly},
      {"rate below 8000 Hz",
       std::nullopt,
       rate(7999),
       {"tap_format", 0, "unsupported sample rate of the capture stream: 7999.0" + supported},
       tapOnly},
      {"rate above 384000 Hz",
       std::nullopt,
       rate(384001),
       {"tap_format", 0, "unsupported sample rate of the capture stream: 384001.0" + supported},
       tapOnly},
      {"infinite rate",
       std::nullopt,
       rate(std::numeric_limits<double>::infinity()),
       {"tap_format", 0, "unsupported sample rate of the capture stream: inf" + supported},
       tapOnly},
      {"stream does not start",
       Operation::kStart,
       usual,
       {"device_start", kWhat, "cannot start the capture stream: the audio server refused"},
       kCleanAll},
  };
}

// Each failing step reports its error and closes what it opened: no stream is left.
TEST_F(BuildTest, EveryFailingStepCleansUp) {
  for (const auto& c : failingSteps()) {
    SimAudioSystem sim;
    const uint64_t zoom = sim.addProcess({.pid = 42, .appId = "us.zoom.xos"});
    if (c.failing) sim.fail({.operation = *c.failing}, c.error.status);
    sim.setFormat(c.format);
    std::optional<testing::OpenFailureDetail> detailed;
    if (!c.openFailureDetail.empty()) detailed.emplace(sim, c.openFailureDetail);
    AudioSystem& audio = detailed ? static_cast<AudioSystem&>(*detailed) : sim;
    auto capturer = std::make_shared<Capturer>(
        sender_, Matcher("us.zoom.xos"), [](const HelperError&) {},
        Capturer::Environment{audio, main_, sim.processInfo(), [this] { return clock_.load(); }});
    std::swap(capturer, capturer_);
    const auto error = build({zoom}, {42});
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(onWorkQueue([&] { return capturer_->cleanupResult(); }), c.cleanup) << c.what;
    EXPECT_EQ(sim.openCaptures(), 0u) << c.what;
    EXPECT_EQ(sim.runningCaptures(), 0u) << c.what;
    sim.releaseAll();
    std::swap(capturer, capturer_);
  }
  EXPECT_TRUE(sentEvents().empty());  // a failed build sends nothing itself
}

TEST_F(BuildTest, RatesAtTheEndsOfTheRangeAreTaken) {
  for (const double rate : {8000.0, 384000.0}) {
    sim_.setFormat(SimAudioSystem::floatFormat(rate, 2));
    ASSERT_EQ(build({zoom_}, {42}), std::nullopt) << rate;
    EXPECT_EQ(onWorkQueue([&] { return capturer_->inputRate(); }), rate);
    onWorkQueue([&] { capturer_->teardown(); });
  }
}

TEST_F(BuildTest, ResamplerIsKeptWhileTheRateStays) {
  ASSERT_EQ(build({zoom_}, {42}), std::nullopt);
  const Resampler* first = onWorkQueue([&] { return capturer_->resampler(); });
  onWorkQueue([&] { capturer_->teardown(); });
  ASSERT_EQ(build({zoom_}, {42}, "process_change"), std::nullopt);
  EXPECT_EQ(onWorkQueue([&] { return capturer_->resampler(); }), first);
  onWorkQueue([&] { capturer_->teardown(); });
  sim_.setFormat(SimAudioSystem::floatFormat(44100, 2));
  ASSERT_EQ(build({zoom_}, {42}, "process_change"), std::nullopt);
  EXPECT_EQ(onWorkQueue([&] { return capturer_->resampler()->inputRate(); }), 44100.0);
  EXPECT_EQ(onWorkQueue([&] { return capturer_->fifo()->capacity(); }), 441000);
  EXPECT_EQ(sentEvents().back()["input_rate"], 44100);
}

// A stream that does not start leaves the failed build's FIFO and rate in place.
TEST_F(BuildTest, AFailedStartKeepsItsFifoAndRate) {
  sim_.setFormat(SimAudioSystem::floatFormat(44100, 2));
  sim_.fail({.operation = Operation::kStart}, kWhat);
  ASSERT_TRUE(build({zoom_}, {42}));
  EXPECT_EQ(onWorkQueue([&] { return capturer_->inputRate(); }), 44100.0);
  EXPECT_EQ(onWorkQueue([&] { return capturer_->fifo()->capacity(); }), 441000);
  EXPECT_EQ(sim_.openCaptures(), 0u);
}

TEST_F(BuildTest, TeardownRecordsWhatTheServerSaidAndKeepsTheLastRecord) {
  ASSERT_EQ(build({zoom_}, {42}), std::nullopt);
  sim_.fail({.operation = Operation::kStop}, kAudioNotRunning);
  sim_.fail({.operation = Operation::kClose}, kAudioNotRunning);
  onWorkQueue([&] { capturer_->teardown(); });
  const Event record = onWorkQueue([&] { return capturer_->cleanupResult(); });
  EXPECT_EQ(record, (Event{{"ioproc_destroy_status", kAudioNotRunning},
                           {"aggregate_destroy_status", kAudioNotRunning},
                           {"aggregate_removed", false},
                           {"tap_destroy_status", kAudioNotRunning},
                           {"tap_removed", false}}));
  EXPECT_THAT(log_.text(), ::testing::HasSubstr("capture stream close: 'stop' (1937010544)\n"));
  EXPECT_EQ(sim_.openCaptures(), 0u);
  // Nothing left to close: the record stays.
  sim_.clearCalls();
  onWorkQueue([&] { capturer_->teardown(); });
  EXPECT_EQ(onWorkQueue([&] { return capturer_->cleanupResult(); }), record);
  EXPECT_TRUE(operations().empty());
}

// Without the fixture, which takes standard error, where the message goes.
TEST(CapturerQueueTest, WorkQueueOperationsRefuseOtherThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the capturer runs threads
  SimAudioSystem sim;
  const uint64_t zoom = sim.addProcess({.pid = 42, .appId = "us.zoom.xos"});
  platform::MainQueue main;
  testing::SocketPair pair;
  auto capturer = std::make_shared<Capturer>(
      FrameSender::make(pair.helper(), main), Matcher("us.zoom.xos"), [](const HelperError&) {},
      Capturer::Environment{sim, main, sim.processInfo()});
  EXPECT_DEATH(capturer->pump(), "Capturer::pump called outside queue app.vaskerel.audio.capture");
  EXPECT_DEATH((void)capturer->build({zoom}, {42}, std::nullopt),
               "Capturer::build called outside queue");
}

}  // namespace
}  // namespace vaskerel
