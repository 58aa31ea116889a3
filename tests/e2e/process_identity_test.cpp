// Each kind of application is known by its real pid: native or through pipewire-pulse on
// PipeWire, a client of PulseAudio, and in a pid namespace of its own as sandboxed
// applications run.
#include <gtest/gtest.h>

#include "e2e/helper_run.h"

namespace vaskerel::testing {
namespace {

struct IdentityCase {
  std::string name;
  ServerKind server;
  AppLaunch launch;
};

std::ostream& operator<<(std::ostream& out, const IdentityCase& c) {
  return out << c.name;
}

using Api = AppLaunch::Api;

// On PulseAudio every application is a PulseAudio client.
const IdentityCase kCases[] = {
    {"PipeWire_Native", kPipeWire, {Api::kNative, false}},
    {"PipeWire_NativeInOwnPidNamespace", kPipeWire, {Api::kNative, true}},
    {"PipeWire_Pulse", kPipeWire, {Api::kPulse, false}},
    {"PipeWire_PulseInOwnPidNamespace", kPipeWire, {Api::kPulse, true}},
    {"PulseAudio_Pulse", kPulseAudio, {Api::kPulse, false}},
    {"PulseAudio_PulseInOwnPidNamespace", kPulseAudio, {Api::kPulse, true}},
};

class ProcessIdentity : public SharedServerTest,
                        public ::testing::WithParamInterface<IdentityCase> {
 protected:
  void SetUp() override {
    kind = GetParam().server;
    SharedServerTest::SetUp();
  }
};

TEST_P(ProcessIdentity, DetectListsItAndCaptureTapsItAlone) {
  auto zoom = play("zoom", StereoTone{1000, kAmplitude, kAmplitude}, GetParam().launch);
  auto other = play("music-player", 440);
  {
    HelperRun run("detect", {"--bundles", "zoom", "--interval", "0.2"}, server());
    ASSERT_TRUE(run.ready());
    EXPECT_EQ(run.nextEvent(), processesEvent({playingEntry(zoom->pid(), "zoom")}));
    run.stopWithSIGTERM(std::nullopt);
  }
  HelperRun run("capture", {"--bundles", "zoom"}, server());
  ASSERT_TRUE(run.ready());
  EXPECT_EQ(run.nextEvent(), startedEvent("process", {zoom->pid()}));
  EXPECT_TRUE(run.hearTone(1000, kAmplitude, kEventTimeout));
  ASSERT_TRUE(run.hear(1.0));
  EXPECT_LT(decibels(run.level(440), kAmplitude), -60.0);
  EXPECT_TRUE(run.waitingEvents().empty());
  run.stopWithSIGTERM(cleanCleanup());
}

INSTANTIATE_TEST_SUITE_P(Apps, ProcessIdentity, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vaskerel::testing
