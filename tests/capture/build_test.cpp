// Building the tap, the aggregate device and the IO procedure, and tearing them down.
#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "platform/own_process.h"
#include "capture/capture_fixture.h"

namespace vaskerel {
namespace {

using testing::Call;
using testing::CaptureFixture;
using ::testing::ElementsAre;
using testing::Operation;
using testing::SimAudioSystem;
using testing::Times;

constexpr OSStatus kWhat = kAudioHardwareUnspecifiedError;
const std::string kWhatText = "'what' (2003329396)";

// 8-4-4-4-12 upper-case hexadecimal digits, version 4, RFC 4122 variant.
bool isVersion4UUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return text[14] == '4' && std::string("89AB").find(text[19]) != std::string::npos;
}

class BuildTest : public CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    zoom_ = sim_.addProcess({.pid = 42, .bundleID = "us.zoom.xos", .output = true});
    make();
  }
  void expectNothingLeft() {
    EXPECT_EQ(sim_.liveTaps(), 0u);
    EXPECT_EQ(sim_.liveAggregates(), 0u);
    EXPECT_EQ(sim_.liveIOProcs(), 0u);
  }
  AudioObjectID zoom_ = 0;
};

TEST_F(BuildTest, ProcessTapFromStartToTeardown) {
  ASSERT_EQ(build({zoom_}, {42}), std::nullopt);

  auto tap = sim_.lastTapDescription();
  ASSERT_TRUE(tap);
  EXPECT_EQ(tap->kind, TapDescription::Kind::kMixdownOfProcesses);
  EXPECT_EQ(tap->processes, std::vector<AudioObjectID>{zoom_});
  EXPECT_EQ(tap->name, "Dovrane meeting tap");
  EXPECT_TRUE(isVersion4UUID(tap->uuid)) << tap->uuid;
  EXPECT_TRUE(tap->isPrivate);
  EXPECT_EQ(tap->muteBehavior, 0);

  const auto aggregates = sim_.aggregateDescriptions();
  ASSERT_EQ(aggregates.size(), 1u);
  EXPECT_EQ(aggregates[0].name, "Dovrane Meeting Tap");
  EXPECT_TRUE(aggregates[0].uid.starts_with(std::string(kHelperIdentifier) + ".audio.aggregate."));
  EXPECT_EQ(aggregates[0].uid.size(), std::string(kHelperIdentifier).size() + 17 + 36);
  EXPECT_TRUE(aggregates[0].isPrivate);
  EXPECT_FALSE(aggregates[0].isStacked);
  EXPECT_EQ(aggregates[0].taps, (std::vector<AggregateSubTap>{{tap->uuid, true}}));
  EXPECT_TRUE(aggregates[0].subdevices.empty());
  EXPECT_EQ(aggregates[0].mainSubdevice, std::nullopt);

  const AudioObjectID tapID = onWorkQueue([&] { return capturer_->tapID(); });
  const AudioObjectID deviceID = onWorkQueue([&] { return capturer_->aggregateID(); });
  EXPECT_EQ(sentEvents(), std::vector<Event>{(Event{{"event", "started"},
                                                    {"source", "process"},
                                                    {"processes", {42}},
                                                    {"input_rate", 48000},
                                                    {"output_rate", 16000},
                                                    {"tap_channels", 2}})});
  EXPECT_THAT(log_.text(), ::testing::HasSubstr("capture started: source process, processes [42], "
                                                "48000.0 Hz, 2 ch, tap " +
                                                std::to_string(tapID) + ", aggregate " +
                                                std::to_string(deviceID) + "\n"));
  EXPECT_EQ(onWorkQueue([&] { return capturer_->fifo()->capacity(); }), 480000);

  sim_.clearCalls();
  onWorkQueue([&] { capturer_->teardown(); });
  const Event cleanup = onWorkQueue([&] { return capturer_->cleanupResult(); });
  EXPECT_EQ(cleanup, (Event{{"ioproc_destroy_status", 0},
                            {"aggregate_destroy_status", 0},
                            {"aggregate_removed", true},
                            {"tap_destroy_status", 0},
                            {"tap_removed", true}}));
  std::vector<Operation> order;
  for (const Call& call : sim_.calls()) {
    if (call.operation != Operation::kGetPropertyData &&
        call.operation != Operation::kGetPropertyDataSize) {
      order.push_back(call.operation);
    }
  }
  EXPECT_THAT(order,
              ElementsAre(Operation::kDeviceStop, Operation::kDestroyIOProcID,
                          Operation::kDestroyAggregateDevice, Operation::kDestroyProcessTap));
  expectNothingLeft();
  EXPECT_THAT(log_.text(), ::testing::HasSubstr("teardown: " + jsonLine(cleanup) + "\n"));
}

TEST_F(BuildTest, GlobalTapLeavesOutOurOwnProcess) {
  for (const bool ownObject : {true, false}) {
    AudioObjectID own = 0;
    if (ownObject) own = sim_.addProcess({.pid = ownPID(), .output = true});
    ASSERT_EQ(build({}, {}), std::nullopt);
    auto tap = sim_.lastTapDescription();
    ASSERT_TRUE(tap);
    EXPECT_EQ(tap->kind, TapDescription::Kind::kGlobalExcludingProcesses);
    EXPECT_EQ(tap->processes,
              ownObject ? std::vector<AudioObjectID>{own} : std::vector<AudioObjectID>{});
    EXPECT_EQ(
        sentEvents().back(),
        (Event{{"event", "started"},
               {"source", "global"},
               {"processes", Event::array()},
               {"input_rate", 48000},
               {"output_rate", 16000},
               {"tap_channels", 2},
               {"message",
                "no process matched --bundles; tapping all system audio except this helper"}}));
    EXPECT_THAT(log_.text(),
                ::testing::HasSubstr("capture started: source global, processes [], "));
    onWorkQueue([&] { capturer_->teardown(); });
    if (ownObject) sim_.removeProcess(own);
  }
}

TEST_F(BuildTest, RestartReasonAndTwoObjectsOfOneProcess) {
  const AudioObjectID second = sim_.addProcess({.pid = 42, .bundleID = "us.zoom.xos"});
  const Targets targets = onWorkQueue([&] { return *capturer_->findTargets(); });
  EXPECT_EQ(targets.objects, (std::vector<AudioObjectID>{zoom_, second}));
  EXPECT_EQ(targets.pids, std::vector<int32_t>{42});
  ASSERT_EQ(build(targets.objects, targets.pids, "process_change"), std::nullopt);
  EXPECT_EQ(sim_.lastTapDescription()->processes, (std::vector<AudioObjectID>{zoom_, second}));
  const Event started = sentEvents().back();
  EXPECT_EQ(started["processes"], Event({42}));
  EXPECT_EQ(started["restart"], "process_change");
}

// Each failing step: its error, and nothing of the audio system's left behind.
TEST_F(BuildTest, EveryFailingStepCleansUp) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string what;
    std::function<void(SimAudioSystem&)> script;
    HelperError error;
    Event cleanup;  // what the failed build's teardown recorded
  };
  const Event tapOnly{{"tap_destroy_status", 0}, {"tap_removed", true}};
  const Event tapAndDevice{{"aggregate_destroy_status", 0},
                           {"aggregate_removed", true},
                           {"tap_destroy_status", 0},
                           {"tap_removed", true}};
  const Event all{{"ioproc_destroy_status", 0},
                  {"aggregate_destroy_status", 0},
                  {"aggregate_removed", true},
                  {"tap_destroy_status", 0},
                  {"tap_removed", true}};
  const Case cases[] = {
      {"tap refused",
       [](SimAudioSystem& s) { s.fail({.operation = Operation::kCreateProcessTap}, kWhat); },
       {"tap_create", kWhat, "AudioHardwareCreateProcessTap failed: " + kWhatText},
       Event::object()},
      {"tap without id",
       [](SimAudioSystem& s) { s.succeedWithoutID(Operation::kCreateProcessTap); },
       {"tap_create", 0, "AudioHardwareCreateProcessTap failed: 0"},
       Event::object()},
      {"format unreadable",
       [](SimAudioSystem& s) {
         s.fail({.operation = Operation::kGetPropertyData, .selector = kAudioTapPropertyFormat},
                kAudioHardwareUnknownPropertyError);
       },
       {"tap_format", kAudioHardwareUnknownPropertyError,
        "kAudioTapPropertyFormat unavailable: 'who?' (2003332927)"},
       tapOnly},
      {"16-bit integers",
       [](SimAudioSystem& s) {
         auto format = SimAudioSystem::floatFormat(48000, 2);
         format.mFormatFlags = 12;
         format.mBitsPerChannel = 16;
         s.setTapFormat(format);
       },
       {"tap_format", 0,
        "unsupported tap format: id 1819304813 flags 12 bits 16 channels 2 rate 48000.0"},
       tapOnly},
      {"no channels",
       [](SimAudioSystem& s) { s.setTapFormat(SimAudioSystem::floatFormat(48000, 0)); },
       {"tap_format", 0,
        "unsupported tap format: id 1819304813 flags 1 bits 32 channels 0 rate 48000.0"},
       tapOnly},
      {"tap rate below 8000 Hz",
       [](SimAudioSystem& s) { s.setTapFormat(SimAudioSystem::floatFormat(7999, 2)); },
       {"tap_format", 0,
        "unsupported sample rate of the tap: 7999.0 Hz (supported: 8000 to 384000 Hz)"},
       tapOnly},
      {"tap rate above 384000 Hz",
       [](SimAudioSystem& s) { s.setTapFormat(SimAudioSystem::floatFormat(384001, 2)); },
       {"tap_format", 0,
        "unsupported sample rate of the tap: 384001.0 Hz (supported: 8000 to 384000 Hz)"},
       tapOnly},
      {"infinite tap rate",
       [inf](SimAudioSystem& s) { s.setTapFormat(SimAudioSystem::floatFormat(inf, 2)); },
       {"tap_format", 0,
        "unsupported sample rate of the tap: inf Hz (supported: 8000 to 384000 Hz)"},
       tapOnly},
      {"aggregate rate far beyond",
       [](SimAudioSystem& s) { s.setAggregateRate(1e12); },
       {"tap_format", 0,
        "unsupported sample rate of the aggregate device: 1e+12 Hz (supported: 8000 to 384000 "
        "Hz)"},
       tapAndDevice},
      {"both aggregates refused",
       [](SimAudioSystem& s) {
         s.fail({.operation = Operation::kCreateAggregateDevice},
                kAudioHardwareIllegalOperationError);
       },
       {"aggregate_create", kAudioHardwareIllegalOperationError,
        "AudioHardwareCreateAggregateDevice failed: 'nope' (1852797029)"},
       tapOnly},
      {"no output device for the second attempt",
       [](SimAudioSystem& s) {
         s.fail({.operation = Operation::kCreateAggregateDevice}, kWhat, Times::kOnce);
         s.removeDefaultOutputDevice();
       },
       {"aggregate_create", kAudioHardwareBadDeviceError,
        "AudioHardwareCreateAggregateDevice failed: '!dev' (560227702)"},
       tapOnly},
      {"aggregate without id",
       [](SimAudioSystem& s) { s.succeedWithoutID(Operation::kCreateAggregateDevice); },
       {"aggregate_create", 0, "AudioHardwareCreateAggregateDevice failed: 0"},
       tapOnly},
      {"IO procedure refused",
       [](SimAudioSystem& s) { s.fail({.operation = Operation::kCreateIOProcID}, kWhat); },
       {"ioproc_create", kWhat, "AudioDeviceCreateIOProcIDWithBlock failed: " + kWhatText},
       tapAndDevice},
      {"IO procedure without id",
       [](SimAudioSystem& s) { s.succeedWithoutID(Operation::kCreateIOProcID); },
       {"ioproc_create", 0, "AudioDeviceCreateIOProcIDWithBlock failed: 0"},
       tapAndDevice},
      {"device does not start",
       [](SimAudioSystem& s) { s.fail({.operation = Operation::kDeviceStart}, kWhat); },
       {"device_start", kWhat, "AudioDeviceStart failed: " + kWhatText},
       all},
  };
  for (const auto& c : cases) {
    SimAudioSystem sim;
    const AudioObjectID zoom = sim.addProcess({.pid = 42, .bundleID = "us.zoom.xos"});
    c.script(sim);
    auto capturer = std::make_shared<Capturer>(
        sender_, Matcher("us.zoom.xos"), [](const HelperError&) {},
        Capturer::Environment{sim, main_, sim.processInfo(), [this] { return clock_.load(); }});
    std::swap(capturer, capturer_);
    const auto error = build({zoom}, {42});
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(onWorkQueue([&] { return capturer_->cleanupResult(); }), c.cleanup) << c.what;
    EXPECT_EQ(sim.liveTaps(), 0u) << c.what;
    EXPECT_EQ(sim.liveAggregates(), 0u) << c.what;
    EXPECT_EQ(sim.liveIOProcs(), 0u) << c.what;
    sim.releaseAll();
    std::swap(capturer, capturer_);
  }
  EXPECT_TRUE(sentEvents().empty());  // a failed build sends nothing itself
}

TEST_F(BuildTest, RefusedTapOnlyAggregateIsRetriedWithTheOutputDevice) {
  sim_.fail({.operation = Operation::kCreateAggregateDevice}, kWhat, Times::kOnce);
  ASSERT_EQ(build({zoom_}, {42}), std::nullopt);
  const auto aggregates = sim_.aggregateDescriptions();
  ASSERT_EQ(aggregates.size(), 2u);
  EXPECT_TRUE(aggregates[0].subdevices.empty());
  EXPECT_EQ(aggregates[1].subdevices, std::vector<std::string>{SimAudioSystem::kOutputDeviceUID});
  EXPECT_EQ(aggregates[1].mainSubdevice, SimAudioSystem::kOutputDeviceUID);
  EXPECT_NE(aggregates[0].uid, aggregates[1].uid);
  const std::string text = log_.text();
  EXPECT_THAT(text, ::testing::HasSubstr("tap-only aggregate refused (" + kWhatText +
                                         "); retrying with the output device\n"));
}

TEST_F(BuildTest, AggregateRateWins) {
  sim_.setAggregateRate(44100.0);
  ASSERT_EQ(build({zoom_}, {42}), std::nullopt);
  EXPECT_THAT(log_.text(), ::testing::HasSubstr("aggregate runs at 44100.0 Hz, tap format says "
                                                "48000.0 Hz; using 44100.0\n"));
  EXPECT_EQ(onWorkQueue([&] { return capturer_->resampler()->inputRate(); }), 44100.0);
  EXPECT_EQ(onWorkQueue([&] { return capturer_->fifo()->capacity(); }), 441000);
  EXPECT_EQ(sentEvents().back()["input_rate"], 44100);
}

TEST_F(BuildTest, RatesAtTheEndsOfTheRangeAreTaken) {
  for (const double rate : {8000.0, 384000.0}) {
    sim_.setTapFormat(SimAudioSystem::floatFormat(rate, 2));
    ASSERT_EQ(build({zoom_}, {42}), std::nullopt) << rate;
    EXPECT_EQ(onWorkQueue([&] { return capturer_->inputRate(); }), rate);
    onWorkQueue([&] { capturer_->teardown(); });
  }
}

TEST_F(BuildTest, UnreadableOrZeroAggregateRateKeepsTheTapRate) {
  for (const bool unreadable : {true, false}) {
    if (unreadable) {
      sim_.fail({.operation = Operation::kGetPropertyData,
                 .selector = kAudioDevicePropertyNominalSampleRate},
                kWhat);
    } else {
      sim_.clearFailures();
      sim_.setAggregateRate(0.0);
    }
    ASSERT_EQ(build({zoom_}, {42}), std::nullopt);
    EXPECT_EQ(onWorkQueue([&] { return capturer_->inputRate(); }), 48000.0);
    onWorkQueue([&] { capturer_->teardown(); });
  }
  EXPECT_THAT(log_.text(), ::testing::Not(::testing::HasSubstr("aggregate runs at")));
}

TEST_F(BuildTest, ResamplerIsKeptWhileTheRateStays) {
  ASSERT_EQ(build({zoom_}, {42}), std::nullopt);
  const Resampler* first = onWorkQueue([&] { return capturer_->resampler(); });
  onWorkQueue([&] { capturer_->teardown(); });
  ASSERT_EQ(build({zoom_}, {42}, "process_change"), std::nullopt);
  EXPECT_EQ(onWorkQueue([&] { return capturer_->resampler(); }), first);
  onWorkQueue([&] { capturer_->teardown(); });
  sim_.setAggregateRate(44100.0);
  ASSERT_EQ(build({zoom_}, {42}, "process_change"), std::nullopt);
  EXPECT_EQ(onWorkQueue([&] { return capturer_->resampler()->inputRate(); }), 44100.0);
}

// A failed IO procedure leaves the failed build's FIFO and rate in place.
TEST_F(BuildTest, FailureAtTheIOProcedureKeepsItsFifoAndRate) {
  sim_.setAggregateRate(44100.0);
  sim_.fail({.operation = Operation::kCreateIOProcID}, kWhat);
  ASSERT_TRUE(build({zoom_}, {42}));
  EXPECT_EQ(onWorkQueue([&] { return capturer_->inputRate(); }), 44100.0);
  EXPECT_EQ(onWorkQueue([&] { return capturer_->fifo()->capacity(); }), 441000);
  expectNothingLeft();
}

TEST_F(BuildTest, TeardownRecordsWhatExistedAndKeepsTheLastRecord) {
  ASSERT_EQ(build({zoom_}, {42}), std::nullopt);
  sim_.unlistOnlyWhenTold();
  sim_.fail({.operation = Operation::kDestroyAggregateDevice}, kWhat);
  onWorkQueue([&] { capturer_->teardown(); });
  const Event record = onWorkQueue([&] { return capturer_->cleanupResult(); });
  EXPECT_EQ(record["aggregate_destroy_status"], kWhat);
  EXPECT_EQ(record["aggregate_removed"], false);
  EXPECT_EQ(record["tap_removed"], false);
  EXPECT_EQ(record["ioproc_destroy_status"], 0);
  EXPECT_THAT(log_.text(),
              ::testing::HasSubstr("AudioHardwareDestroyAggregateDevice: " + kWhatText + "\n"));
  // Nothing left to destroy: the record stays.
  onWorkQueue([&] { capturer_->teardown(); });
  EXPECT_EQ(onWorkQueue([&] { return capturer_->cleanupResult(); }), record);
}

TEST_F(BuildTest, WaitUntilUnlisted) {
  ASSERT_EQ(build({zoom_}, {42}), std::nullopt);
  const AudioObjectID tap = onWorkQueue([&] { return capturer_->tapID(); });
  // Still listed: false after a little over half a second of polling.
  EXPECT_FALSE(onWorkQueue(
      [&] { return capturer_->waitUntilUnlisted(tap, kAudioHardwarePropertyTapList); }));
  EXPECT_GT(callsOf(Operation::kGetPropertyDataSize, kAudioHardwarePropertyTapList), 10u);
  // Gone: true after one read.
  sim_.clearCalls();
  EXPECT_TRUE(onWorkQueue(
      [&] { return capturer_->waitUntilUnlisted(9999, kAudioHardwarePropertyTapList); }));
  EXPECT_EQ(callsOf(Operation::kGetPropertyDataSize, kAudioHardwarePropertyTapList), 1u);
  // An unreadable list: false.
  sim_.fail(
      {.operation = Operation::kGetPropertyDataSize, .selector = kAudioHardwarePropertyTapList},
      kWhat);
  EXPECT_FALSE(onWorkQueue(
      [&] { return capturer_->waitUntilUnlisted(9999, kAudioHardwarePropertyTapList); }));
}

}  // namespace
}  // namespace vaskerel
