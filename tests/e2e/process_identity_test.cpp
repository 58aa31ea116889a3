// Each kind of application is known by its real pid: native or through pipewire-pulse,
// and in a pid namespace of its own as sandboxed applications run.
#include <gtest/gtest.h>

#include "e2e/helper_run.h"

namespace vaskerel::testing {
namespace {

struct IdentityCase {
  std::string name;
  AppLaunch launch;
};

std::ostream& operator<<(std::ostream& out, const IdentityCase& c) {
  return out << c.name;
}

using Api = AppLaunch::Api;

const IdentityCase kCases[] = {
    {"Native", {Api::kNative, false}},
    {"NativeInOwnPidNamespace", {Api::kNative, true}},
    {"Pulse", {Api::kPulse, false}},
    {"PulseInOwnPidNamespace", {Api::kPulse, true}},
};

class ProcessIdentity : public SharedServerTest,
                        public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(ProcessIdentity, DetectListsItAndCaptureTapsItAlone) {
  auto zoom = play("zoom", StereoTone{1000, kAmplitude, kAmplitude}, GetParam().launch);
  auto other = play("music-player", 440);
  {
    HelperRun run("detect", {"--bundles", "zoom", "--interval", "0.2"}, runtime);
    ASSERT_TRUE(run.ready());
    EXPECT_EQ(run.nextEvent(), processesEvent({playingEntry(zoom->pid(), "zoom")}));
    run.stopWithSIGTERM(std::nullopt);
  }
  HelperRun run("capture", {"--bundles", "zoom"}, runtime);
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
