#include "audio_objects/process_catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "audio_objects/unavailable_audio_hardware.h"
#include "support/sim_audio_system.h"

namespace vaskerel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Operation;
using testing::SimAudioSystem;
using testing::Times;

class ProcessCatalogTest : public ::testing::Test {
 protected:
  std::vector<AudioProcess> list(bool refreshState) {
    auto listed = catalog.list(refreshState);
    EXPECT_TRUE(listed.ok()) << (listed.ok() ? "" : listed.error().message);
    return listed.ok() ? *listed : std::vector<AudioProcess>{};
  }

  size_t readsOf(uint32_t selector) const {
    const auto calls = sim.calls();
    return std::count_if(calls.begin(), calls.end(),
                         [&](const auto& call) { return call.selector == selector; });
  }

  SimAudioSystem sim;
  ProcessCatalog catalog{sim, sim.processInfo()};
};

TEST_F(ProcessCatalogTest, DescribesEveryProcessObjectInTheSystemsOrder) {
  const AudioObjectID zoom = sim.addProcess({.pid = 4242,
                                             .bundleID = "us.zoom.xos",
                                             .output = true,
                                             .executablePath = "/opt/zoom/zoom",
                                             .shortName = "zoom"});
  const AudioObjectID helper =
      sim.addProcess({.pid = 4242, .input = true});  // a second object of the same process
  const AudioObjectID teams = sim.addProcess(
      {.pid = 77, .executablePath = "/usr/bin/teams", .shortName = "teams-for-linu"});

  EXPECT_THAT(list(false),
              ElementsAre(AudioProcess{zoom, 4242, "us.zoom.xos", "zoom", "zoom", "zoom"},
                          AudioProcess{helper, 4242, "", "zoom", "zoom", "zoom"},
                          AudioProcess{teams, 77, "", "teams", "teams-for-linu", "teams"}));
}

TEST_F(ProcessCatalogTest, ReadsTheRunningFlagsOnlyWhenAskedAndAlwaysAfresh) {
  const AudioObjectID playing = sim.addProcess({.pid = 10, .output = true});
  const AudioObjectID recording = sim.addProcess({.pid = 11, .input = true});

  for (const AudioProcess& process : list(false)) {
    EXPECT_FALSE(process.input || process.output) << process.pid;
  }
  EXPECT_EQ(readsOf(kAudioProcessPropertyIsRunningInput), 0u);
  EXPECT_EQ(readsOf(kAudioProcessPropertyIsRunningOutput), 0u);

  auto listed = list(true);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(!listed[0].input && listed[0].output);
  EXPECT_TRUE(listed[1].input && !listed[1].output);

  sim.setRunning(playing, true, true);
  sim.setRunning(recording, false, false);
  listed = list(true);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].input && listed[0].output);
  EXPECT_TRUE(!listed[1].input && !listed[1].output);

  // Flags read with refreshState never leak into the cached identity.
  for (const AudioProcess& process : list(false)) {
    EXPECT_FALSE(process.input || process.output) << process.pid;
  }
}

TEST_F(ProcessCatalogTest, AFailedFlagReadIsFalse) {
  const AudioObjectID process = sim.addProcess({.pid = 10, .input = true, .output = true});
  sim.fail({.object = process, .selector = kAudioProcessPropertyIsRunningOutput},
           kAudioHardwareBadObjectError);
  const auto listed = list(true);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].input);
  EXPECT_FALSE(listed[0].output);
}

TEST_F(ProcessCatalogTest, LeavesOutObjectsWithoutAUsablePidAndTriesThemAgain) {
  const AudioObjectID kept = sim.addProcess({.pid = 1});
  sim.addProcess({.pid = 0});
  sim.addProcess({.pid = -1});
  const AudioObjectID unreadable = sim.addProcess({.pid = 30});
  sim.fail({.object = unreadable, .selector = kAudioProcessPropertyPID},
           kAudioHardwareUnspecifiedError, Times::kOnce);

  auto listed = list(false);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].objectID, kept);
  EXPECT_EQ(readsOf(kAudioProcessPropertyPID), 4u);

  // Nothing of the left-out objects was cached: their pids are read again.
  listed = list(false);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].objectID, unreadable);
  EXPECT_EQ(listed[1].pid, 30);
  EXPECT_EQ(readsOf(kAudioProcessPropertyPID), 4u + 3u);
}

TEST_F(ProcessCatalogTest, ReadsAnIdentityOnceAndForgetsItWhenTheObjectLeaves) {
  const AudioObjectID zoom =
      sim.addProcess({.pid = 4242, .bundleID = "us.zoom.xos", .executablePath = "/opt/zoom/zoom"});
  ASSERT_EQ(list(false).size(), 1u);

  // What changes now is not seen while the object stays listed.
  sim.processInfo().set(4242, "/opt/other/other", "other");
  auto listed = list(true);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].executable, "zoom");
  EXPECT_EQ(readsOf(kAudioProcessPropertyPID), 1u);
  EXPECT_EQ(readsOf(kAudioProcessPropertyBundleID), 1u);

  sim.removeProcess(zoom);
  EXPECT_THAT(list(false), IsEmpty());

  // The same id again, now for another process: read anew.
  sim.addProcess({.pid = 99, .bundleID = "com.microsoft.teams2", .objectID = zoom});
  listed = list(false);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (AudioProcess{zoom, 99, "com.microsoft.teams2", "", "", ""}));
}

TEST_F(ProcessCatalogTest, NamesComeFromTheExecutableThenTheShortName) {
  const struct {
    std::string path;
    std::string shortName;
    std::string executable;
    std::string expectedShortName;
    std::string displayName;
  } cases[] = {
      {"/opt/zoom/zoom", "zoom.real", "zoom", "zoom.real", "zoom"},
      {"", "zoom", "", "zoom", "zoom"},
      {"", "", "", "", ""},
      {"/opt/apps/Teams/", "teams", "Teams", "teams", "Teams"},
      {"zoom", "", "zoom", "", "zoom"},
      {std::string("/opt/zoom\0/junk", 15), "", "zoom", "", "zoom"},
      {"/tmp/sl\xFF"
       "ep",
       "sl\xFF"
       "ep",
       "sl\uFFFDep", "sl\uFFFDep", "sl\uFFFDep"},
  };
  int32_t pid = 1000;
  for (const auto& c : cases) {
    sim.addProcess({.pid = ++pid, .executablePath = c.path, .shortName = c.shortName});
  }
  const auto listed = list(false);
  ASSERT_EQ(listed.size(), std::size(cases));
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].executable, cases[i].executable) << i;
    EXPECT_EQ(listed[i].shortName, cases[i].expectedShortName) << i;
    EXPECT_EQ(listed[i].displayName, cases[i].displayName) << i;
  }
}

TEST_F(ProcessCatalogTest, AnUnreadableBundleIDIsEmpty) {
  const AudioObjectID process = sim.addProcess({.pid = 5, .bundleID = "us.zoom.xos"});
  sim.fail({.object = process, .selector = kAudioProcessPropertyBundleID},
           kAudioHardwareUnknownPropertyError);
  const auto listed = list(false);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].bundleID, "");
}

TEST_F(ProcessCatalogTest, AnUnreadableProcessListIsAProcessListError) {
  sim.addProcess({.pid = 5});
  for (Operation failing : {Operation::kGetPropertyDataSize, Operation::kGetPropertyData}) {
    sim.fail({.operation = failing, .selector = kAudioHardwarePropertyProcessObjectList},
             kAudioHardwareUnspecifiedError, Times::kOnce);
    const auto listed = catalog.list(true);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(), (HelperError{"process_list", kAudioHardwareUnspecifiedError,
                                           "kAudioHardwarePropertyProcessObjectList failed"}));
  }

  UnavailableAudioHardware unavailable;
  ProcessCatalog withoutAudioSystem(unavailable, sim.processInfo());
  const auto listed = withoutAudioSystem.list(false);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().status, kAudioHardwareNotRunningError);
}

}  // namespace
}  // namespace vaskerel
