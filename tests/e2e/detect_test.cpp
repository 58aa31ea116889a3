// detect on the private headless instance that CTest starts for this suite.
#include <gtest/gtest.h>

#include "e2e/helper_stream.h"
#include "support/helper_process.h"
#include "support/pipewire_support.h"

namespace vaskerel {
namespace {

using testing::FakeMeetingApp;
using testing::HelperProcess;
using testing::HelperStream;

Event processesEvent(Event active) {
  return Event{{"event", "processes"}, {"active", std::move(active)}};
}

Event playing(pid_t pid, const std::string& name) {
  return Event{{"bundle", ""}, {"input", false}, {"name", name}, {"output", true}, {"pid", pid}};
}

TEST(DetectOnPipeWire, ReportsAMeetingApplicationWhileItPlays) {
  const char* runtime = ::getenv("PIPEWIRE_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr) << "run through ctest";
  testing::TempDir folder;
  HelperProcess helper("detect", {"--bundles", "zoom", "--interval", "0.2"},
                       testing::serverEnvironment(runtime));
  HelperStream stream(helper.socket());
  ASSERT_EQ(stream.nextEvent().value_or(Event()).value("event", ""), "ready");
  EXPECT_EQ(stream.nextEvent(), processesEvent(Event::array()));

  FakeMeetingApp zoom(folder.path(), "zoom", 1000, 0.5, runtime);
  EXPECT_EQ(stream.nextEvent(), processesEvent({playing(zoom.pid(), "zoom")}));

  // An application that does not match comes and goes: nothing to report, and the
  // steady state around it sends nothing either.
  {
    FakeMeetingApp other(folder.path(), "music-player", 440, 0.5, runtime);
    ASSERT_TRUE(testing::waitUntilPlaying(other.pid(), runtime));
    other.quit();
  }
  EXPECT_EQ(stream.nextEvent(std::chrono::seconds(2)), std::nullopt);

  zoom.quit();
  EXPECT_EQ(stream.nextEvent(), processesEvent(Event::array()));

  testing::stopWithSIGTERM(helper, stream, std::nullopt);
}

}  // namespace
}  // namespace vaskerel
