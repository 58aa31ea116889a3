// detect on the private headless servers that CTest starts for this suite.
#include <gtest/gtest.h>

#include "e2e/helper_run.h"

namespace vaskerel::testing {
namespace {

using Detect = OnEachServer;

TEST_P(Detect, ReportsAMeetingApplicationWhileItPlays) {
  HelperRun run("detect", {"--bundles", "zoom", "--interval", "0.2"}, server());
  ASSERT_TRUE(run.ready());
  EXPECT_EQ(run.nextEvent(), processesEvent(Event::array()));

  auto zoom = play("zoom", 1000);
  EXPECT_EQ(run.nextEvent(), processesEvent({playingEntry(zoom->pid(), "zoom")}));

  // An application that does not match comes and goes: nothing to report, and the
  // steady state around it sends nothing either.
  play("music-player", 440)->quit();
  EXPECT_EQ(run.nextEvent(std::chrono::seconds(2)), std::nullopt);

  zoom->quit();
  EXPECT_EQ(run.nextEvent(), processesEvent(Event::array()));
  run.stopWithSIGTERM(std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Servers, Detect, kBothServers, serverTestName);

}  // namespace
}  // namespace vaskerel::testing
