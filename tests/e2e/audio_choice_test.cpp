// Which audio server the real program picks: the one that runs, PipeWire first.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "e2e/helper_run.h"

namespace vaskerel::testing {
namespace {

int count(const std::string& text, const std::string& part) {
  int found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++found;
  return found;
}

// Whether the running process has libpulse mapped: the program loads it only for a
// PulseAudio server, since it costs memory that a PipeWire client never uses.
bool mapsLibpulse(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  EXPECT_TRUE(maps) << pid;
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libpulse.so") != std::string::npos) return true;
  }
  return false;
}

// A private headless PulseAudio server of the test's own and no PipeWire: the program's
// runtime folder is empty, and only PULSE_SERVER names a server.
class AudioChoiceOnPulseAudio : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }

  TempDir pulseFolder;
  TempDir appFolder;
  HeadlessPipeWire server{VASKEREL_PULSE_HEADLESS, pulseFolder.path()};  // same start/stop
};

TEST_F(AudioChoiceOnPulseAudio, DetectReportsAPulseAudioApplication) {
  HelperRun run("detect", {"--bundles", "zoom", "--interval", "0.2"},
                AudioServer{kPulseAudio, pulseFolder.path().string()});
  ASSERT_TRUE(run.ready());
  EXPECT_EQ(run.nextEvent(), processesEvent(Event::array()));

  FakeMeetingApp zoom(appFolder.path(), "zoom", StereoTone{1000, 0.5, 0.5},
                      pulseFolder.path().string(), AppLaunch{.api = AppLaunch::Api::kPulse});
  EXPECT_EQ(run.nextEvent(), processesEvent({playingEntry(zoom.pid(), "zoom")}));
  EXPECT_TRUE(mapsLibpulse(run.child().pid()));
  zoom.quit();
  EXPECT_EQ(run.nextEvent(), processesEvent(Event::array()));
  run.stopWithSIGTERM(std::nullopt);

  const std::string log = run.child().wait().err;
  EXPECT_EQ(count(log, "audio server: PulseAudio\n"), 1) << log;
  EXPECT_EQ(count(log, "audio server:"), 1) << log;
}

using AudioChoiceOnPipeWire = SharedServerTest;

// pipewire-pulse answers too, but the native PipeWire backend comes first.
TEST_F(AudioChoiceOnPipeWire, DetectTakesPipeWire) {
  HelperRun run("detect", {"--bundles", "zoom", "--interval", "0.2"}, server(),
                {"PULSE_SERVER=unix:" + runtime + "/pulse/native"});
  ASSERT_TRUE(run.ready());
  EXPECT_EQ(run.nextEvent(), processesEvent(Event::array()));
  EXPECT_FALSE(mapsLibpulse(run.child().pid()));
  run.stopWithSIGTERM(std::nullopt);

  const std::string log = run.child().wait().err;
  EXPECT_EQ(count(log, "audio server: PipeWire\n"), 1) << log;
  EXPECT_EQ(count(log, "audio server:"), 1) << log;
}

}  // namespace
}  // namespace vaskerel::testing
