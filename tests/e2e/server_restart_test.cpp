// The program on an instance of the test's own, which the test stops and starts again
// under it: nothing crashes or hangs, and each mode picks up the new server.
#include <gtest/gtest.h>

#include "e2e/helper_stream.h"
#include "support/helper_process.h"
#include "support/pipewire_support.h"

namespace vaskerel {
namespace {

using testing::FakeMeetingApp;
using testing::HelperProcess;
using testing::HelperStream;

constexpr double kAmplitude = 0.5;

class ServerRestart : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }

  std::unique_ptr<FakeMeetingApp> play(const std::string& name, double frequency) {
    auto app =
        std::make_unique<FakeMeetingApp>(folder.path(), name, frequency, kAmplitude, runtime);
    EXPECT_TRUE(testing::waitUntilPlaying(app->pid(), runtime)) << name;
    return app;
  }

  std::unique_ptr<HelperProcess> startHelper(const std::string& mode,
                                             std::vector<std::string> options) {
    auto helper =
        std::make_unique<HelperProcess>(mode, options, testing::serverEnvironment(runtime));
    EXPECT_GE(helper->socket(), 0);
    return helper;
  }

  testing::TempDir runtimeFolder;
  const std::string runtime = runtimeFolder.path().string();
  testing::HeadlessPipeWire server{VASKEREL_PIPEWIRE_HEADLESS, runtimeFolder.path()};
  testing::TempDir folder;
};

Event processesEvent(Event active) {
  return Event{{"event", "processes"}, {"active", std::move(active)}};
}

TEST_F(ServerRestart, DetectReportsAgainOnceTheServerIsBack) {
  auto zoom = play("zoom", 1000);
  auto helper = startHelper("detect", {"--bundles", "zoom", "--interval", "0.2"});
  HelperStream stream(helper->socket());
  ASSERT_EQ(stream.nextEvent().value_or(Event()).value("event", ""), "ready");
  const auto playing = [](pid_t pid) {
    return Event{
        {"bundle", ""}, {"input", false}, {"name", "zoom"}, {"output", true}, {"pid", pid}};
  };
  EXPECT_EQ(stream.nextEvent(), processesEvent({playing(zoom->pid())}));
  zoom->quit();
  EXPECT_EQ(stream.nextEvent(), processesEvent(Event::array()));

  ASSERT_TRUE(server.stop());
  EXPECT_EQ(stream.nextEvent(),
            (Event{{"event", "error"},
                   {"stage", "process_list"},
                   {"status", 1937010544},
                   {"message", "kAudioHardwarePropertyProcessObjectList failed"}}));

  ASSERT_TRUE(server.start());
  zoom = play("zoom", 1000);
  EXPECT_EQ(stream.nextEvent(), processesEvent({playing(zoom->pid())}));
  testing::stopWithSIGTERM(*helper, stream, std::nullopt);
}

// The tap died with the old server; the watch finds the application again and rebuilds.
TEST_F(ServerRestart, AProcessTapComesBackThroughTheWatch) {
  auto zoom = play("zoom", 1000);
  auto helper = startHelper("capture", {"--bundles", "zoom"});
  HelperStream stream(helper->socket());
  ASSERT_EQ(stream.nextEvent().value_or(Event()).value("event", ""), "ready");
  EXPECT_EQ(stream.nextEvent(), testing::startedEvent("process", {zoom->pid()}));
  ASSERT_TRUE(stream.hearTone(1000, kAmplitude, testing::kEventTimeout));

  zoom->quit();
  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(server.start());
  zoom = play("zoom", 700);
  EXPECT_EQ(stream.nextEvent(testing::kRebuildTimeout),
            testing::startedEvent("process", {zoom->pid()}, "process_change"));
  EXPECT_TRUE(stream.hearTone(700, kAmplitude, testing::kEventTimeout));
  EXPECT_TRUE(stream.waitingEvents().empty());
  testing::stopWithSIGTERM(*helper, stream, testing::cleanCleanup());
}

// What reaches the new server's default output is heard through the same tap.
TEST_F(ServerRestart, AGlobalTapRearmsItself) {
  auto music = play("music-player", 440);
  auto helper = startHelper("capture", {"--bundles", "zoom"});
  HelperStream stream(helper->socket());
  ASSERT_EQ(stream.nextEvent().value_or(Event()).value("event", ""), "ready");
  EXPECT_EQ(stream.nextEvent(), testing::startedEvent("global", {}));
  ASSERT_TRUE(stream.hearTone(440, kAmplitude, testing::kEventTimeout));

  music->quit();
  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(server.start());
  music = play("music-player", 700);
  EXPECT_TRUE(stream.hearTone(700, kAmplitude, testing::kRebuildTimeout));
  EXPECT_TRUE(stream.waitingEvents().empty());
  testing::stopWithSIGTERM(*helper, stream, testing::cleanCleanup());
}

// Stopped while no server runs: the objects died with the server, so every destroy
// answers that the audio system is not running and no list can be read, and the helper
// still reports and exits at once.
TEST_F(ServerRestart, CaptureStopsWhileTheServerIsDown) {
  auto zoom = play("zoom", 1000);
  auto helper = startHelper("capture", {"--bundles", "zoom"});
  HelperStream stream(helper->socket());
  ASSERT_EQ(stream.nextEvent().value_or(Event()).value("event", ""), "ready");
  EXPECT_EQ(stream.nextEvent(), testing::startedEvent("process", {zoom->pid()}));
  ASSERT_TRUE(stream.hearTone(1000, kAmplitude, testing::kEventTimeout));
  zoom->quit();
  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(
      helper->child().waitForStderr("PipeWire: the server went away", testing::kEventTimeout));
  const int notRunning = 1937010544;  // 'stop'
  testing::stopWithSIGTERM(*helper, stream,
                           Event{{"ioproc_destroy_status", notRunning},
                                 {"aggregate_destroy_status", notRunning},
                                 {"aggregate_removed", false},
                                 {"tap_destroy_status", notRunning},
                                 {"tap_removed", false}});
}

}  // namespace
}  // namespace vaskerel
