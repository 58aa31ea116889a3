// The program on an instance of the test's own, which the test stops and starts again
// under it: nothing crashes or hangs, and each mode picks up the new server.
#include <gtest/gtest.h>

#include "e2e/helper_run.h"

namespace vaskerel::testing {
namespace {

class ServerRestart : public OnOwnServer {};

TEST_P(ServerRestart, DetectReportsAgainOnceTheServerIsBack) {
  auto zoom = play("zoom", 1000);
  HelperRun run("detect", {"--bundles", "zoom", "--interval", "0.2"}, server());
  ASSERT_TRUE(run.ready());
  EXPECT_EQ(run.nextEvent(), processesEvent({playingEntry(zoom->pid(), "zoom")}));
  zoom->quit();
  EXPECT_EQ(run.nextEvent(), processesEvent(Event::array()));

  ASSERT_TRUE(instance.stop());
  EXPECT_EQ(run.nextEvent(), (Event{{"event", "error"},
                                    {"stage", "process_list"},
                                    {"status", 1937010544},
                                    {"message", "no audio server answers: " + serverName(kind) +
                                                    ": the server went away"}}));

  ASSERT_TRUE(instance.start());
  zoom = play("zoom", 1000);
  EXPECT_EQ(run.nextEvent(), processesEvent({playingEntry(zoom->pid(), "zoom")}));
  run.stopWithSIGTERM(std::nullopt);
}

// A process tap died with the old server and comes back through the watch's rebuild; a
// global tap re-arms itself, so nothing needs saying.
TEST_P(ServerRestart, CaptureHearsTheNewServer) {
  const struct {
    const char* what;
    const char* app;
    bool matches;
  } cases[] = {{"process tap", "zoom", true}, {"global tap", "music-player", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto app = play(c.app, 440);
    HelperRun run("capture", {"--bundles", "zoom"}, server());
    ASSERT_TRUE(run.ready());
    EXPECT_EQ(run.nextEvent(),
              c.matches ? startedEvent("process", {app->pid()}) : startedEvent("global", {}));
    ASSERT_TRUE(run.hearTone(440, kAmplitude, kEventTimeout));

    app->quit();
    ASSERT_TRUE(instance.stop());
    ASSERT_TRUE(instance.start());
    app = play(c.app, 700);
    if (c.matches) {
      EXPECT_EQ(run.nextEvent(kRebuildTimeout),
                startedEvent("process", {app->pid()}, "process_change"));
    }
    EXPECT_TRUE(run.hearTone(700, kAmplitude, kRebuildTimeout));
    EXPECT_TRUE(run.waitingEvents().empty());
    run.stopWithSIGTERM(cleanCleanup());
  }
}

// Stopped while no server runs: the objects died with the server, so every destroy
// answers that the audio system is not running and no list can be read, and the helper
// still reports and exits at once.
TEST_P(ServerRestart, CaptureStopsWhileTheServerIsDown) {
  auto zoom = play("zoom", 1000);
  HelperRun run("capture", {"--bundles", "zoom"}, server());
  ASSERT_TRUE(run.ready());
  EXPECT_EQ(run.nextEvent(), startedEvent("process", {zoom->pid()}));
  ASSERT_TRUE(run.hearTone(1000, kAmplitude, kEventTimeout));

  zoom->quit();
  ASSERT_TRUE(instance.stop());
  ASSERT_TRUE(
      run.child().waitForStderr(serverName(kind) + ": the server went away", kEventTimeout));
  const int notRunning = 1937010544;  // 'stop'
  run.stopWithSIGTERM(Event{{"ioproc_destroy_status", notRunning},
                            {"aggregate_destroy_status", notRunning},
                            {"aggregate_removed", false},
                            {"tap_destroy_status", notRunning},
                            {"tap_removed", false}});
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerRestart, kBothServers, serverTestName);

// A session manager that restarts under a capture may leave a link of ours paused (one
// channel lost, without a word): the capture makes such a link again. WirePlumber 0.4
// routes no new stream after a restart here, with or without a capture, so a later
// application cannot be heard in this setup.
class SessionManagerRestart : public OnOwnServer {};

TEST_P(SessionManagerRestart, BothChannelsKeepTheirLevel) {
  // Different levels left and right: the mono mix is their mean, and a channel lost
  // takes it down by 4 dB or more.
  constexpr double kLeft = 0.5;
  constexpr double kRight = 0.3;
  constexpr double kMix = (kLeft + kRight) / 2;
  auto zoom = play("zoom", StereoTone{1000, kLeft, kRight});
  HelperRun run("capture", {"--bundles", "zoom"}, server());
  ASSERT_TRUE(run.ready());
  EXPECT_EQ(run.nextEvent(), startedEvent("process", {zoom->pid()}));
  ASSERT_TRUE(run.hearTone(1000, kMix, kEventTimeout));

  ASSERT_TRUE(instance.restartSessionManager());
  // Long enough for a stuck link to show and to be made again.
  ASSERT_TRUE(run.hear(3.0));
  EXPECT_TRUE(run.hearTone(1000, kMix, kEventTimeout));
  ASSERT_TRUE(run.hear(2.0));
  EXPECT_NEAR(decibels(run.level(1000, 2.0), kMix), 0, 1);
  EXPECT_TRUE(run.waitingEvents().empty());
  run.stopWithSIGTERM(cleanCleanup());
}

INSTANTIATE_TEST_SUITE_P(Servers, SessionManagerRestart, ::testing::Values(kPipeWire),
                         serverTestName);

}  // namespace
}  // namespace vaskerel::testing
