#include "audio_objects/process_catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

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
  std::vector<AudioProcess> list() {
    auto listed = catalog.list();
    EXPECT_TRUE(listed.ok()) << (listed.ok() ? "" : listed.error().message);
    return listed.ok() ? *listed : std::vector<AudioProcess>{};
  }

  SimAudioSystem sim;
  ProcessCatalog catalog{sim, sim.processInfo()};
};

TEST_F(ProcessCatalogTest, DescribesEveryClientInTheServersOrder) {
  const uint64_t zoom = sim.addProcess({.pid = 4242,
                                        .appId = "us.zoom.xos",
                                        .output = true,
                                        .executablePath = "/opt/zoom/zoom",
                                        .shortName = "zoom"});
  const uint64_t helper = sim.addProcess({.pid = 4242, .input = true});  // a second client
  const uint64_t teams = sim.addProcess(
      {.pid = 77, .executablePath = "/usr/bin/teams", .shortName = "teams-for-linu"});

  EXPECT_THAT(
      list(),
      ElementsAre(AudioProcess{zoom, 4242, "us.zoom.xos", "zoom", "zoom", "zoom", false, true},
                  AudioProcess{helper, 4242, "", "zoom", "zoom", "zoom", true, false},
                  AudioProcess{teams, 77, "", "teams", "teams-for-linu", "teams"}));
}

TEST_F(ProcessCatalogTest, TheRunningFlagsAreAlwaysFresh) {
  const uint64_t playing = sim.addProcess({.pid = 10, .output = true});
  const uint64_t recording = sim.addProcess({.pid = 11, .input = true});
  auto listed = list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(!listed[0].input && listed[0].output);
  EXPECT_TRUE(listed[1].input && !listed[1].output);

  sim.setRunning(playing, true, true);
  sim.setRunning(recording, false, false);
  listed = list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].input && listed[0].output);
  EXPECT_TRUE(!listed[1].input && !listed[1].output);
}

TEST_F(ProcessCatalogTest, LeavesOutClientsWithoutAUsablePid) {
  const uint64_t kept = sim.addProcess({.pid = 1});
  sim.addProcess({.pid = 0});
  sim.addProcess({.pid = -1});
  const auto listed = list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, kept);
}

TEST_F(ProcessCatalogTest, ReadsTheNamesOnceAndForgetsThemWhenTheClientLeaves) {
  const uint64_t zoom = sim.addProcess({.pid = 4242, .executablePath = "/opt/zoom/zoom"});
  ASSERT_EQ(list().size(), 1u);

  // What changes in /proc now is not seen while the client stays.
  sim.processInfo().set(4242, "/opt/other/other", "other");
  auto listed = list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].executable, "zoom");

  // A new client of the same process is read anew, and so is the first one once it
  // has left and come back as another client.
  sim.removeProcess(zoom);
  EXPECT_THAT(list(), IsEmpty());
  sim.addProcess({.pid = 4242});
  listed = list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].executable, "other");
  EXPECT_EQ(listed[0].shortName, "other");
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
  const auto listed = list();
  ASSERT_EQ(listed.size(), std::size(cases));
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].executable, cases[i].executable) << i;
    EXPECT_EQ(listed[i].shortName, cases[i].expectedShortName) << i;
    EXPECT_EQ(listed[i].displayName, cases[i].displayName) << i;
  }
}

TEST_F(ProcessCatalogTest, AServerThatCannotBeAskedIsAProcessListError) {
  sim.addProcess({.pid = 5});
  sim.fail({.operation = Operation::kProcesses}, kAudioFailed, Times::kOnce);
  const auto listed = catalog.list();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(),
            (HelperError{"process_list", kAudioFailed,
                         "cannot list the audio server's clients: the audio server refused"}));
  EXPECT_EQ(list().size(), 1u);

  sim.fail({.operation = Operation::kProcesses}, kAudioNotRunning);
  const auto none = catalog.list();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            (HelperError{"process_list", kAudioNotRunning, "no audio server answers"}));
}

}  // namespace
}  // namespace vaskerel
