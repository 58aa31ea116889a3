// The cleanup record of every way a capture stream's set-up can end, to the byte: the
// parent reads these keys, and which of them appear says how far the set-up got.
#include <gtest/gtest.h>

#include "capture/capture_reporter.h"
#include "messaging/event.h"
#include "platform/queue.h"
#include "protocol/names.h"
#include "support/frames.h"
#include "support/socket_pair.h"
#include "support/stderr_capture.h"

namespace vaskerel {
namespace {

TEST(CleanupRecordTest, KeysFollowHowFarTheStreamGot) {
  const struct {
    StreamTeardown teardown;
    const char* bytes;
  } cases[] = {
      // The format was refused.
      {{StreamProgress::kOpened, kAudioOK, {kAudioOK, true}},
       R"({"tap_destroy_status":0,"tap_removed":true})"},
      // No resampler takes the rate: the stream never got its callback.
      {{StreamProgress::kFormatAccepted, kAudioOK, {kAudioNotRunning, false}},
       R"({"aggregate_destroy_status":1937010544,"aggregate_removed":false,)"
       R"("tap_destroy_status":1937010544,"tap_removed":false})"},
      // Started (or the start failed): the stop's status too.
      {{StreamProgress::kStartCalled, kAudioNotReady, {kAudioOK, true}},
       R"({"aggregate_destroy_status":0,"aggregate_removed":true,)"
       R"("ioproc_destroy_status":1852990585,"tap_destroy_status":0,"tap_removed":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonData(cleanupRecord(c.teardown)), c.bytes);
  }
}

// A capture that waits for a match said so at once; the slow set-up's report must not
// follow with the set-up's stage while it waits, but does once a capture is being built.
TEST(WaitingReportTest, AWaitForAMatchIsReportedOnceAndTheSetUpAfterIt) {
  testing::StderrCapture log;
  testing::SocketPair pair;
  platform::MainQueue main;
  auto sender = FrameSender::make(pair.helper(), main);
  CaptureReporter reporter(sender);
  const auto sent = [&] {
    std::vector<Event> events;
    EXPECT_TRUE(sender->flush(20));
    for (const auto& frame : testing::readWaitingFrames(pair.parent())) {
      if (frame.isJSON()) events.push_back(frame.json());
    }
    return events;
  };

  reporter.setStage(protocol::stage::kProcessList);
  reporter.reportAwaitingMatch({"us.zoom.xos", "teams"});
  reporter.reportWaiting();
  EXPECT_EQ(sent(), (std::vector<Event>{{{"event", "waiting"},
                                         {"stage", "process_list"},
                                         {"seconds", 0},
                                         {"bundles", {"us.zoom.xos", "teams"}}}}));

  reporter.setTargets(false, {42});
  reporter.setStage(protocol::stage::kDeviceStart);
  reporter.reportWaiting();
  EXPECT_EQ(sent(), (std::vector<Event>{{{"event", "waiting"},
                                         {"stage", "device_start"},
                                         {"seconds", 3},
                                         {"source", "process"},
                                         {"processes", {42}}}}));
}

}  // namespace
}  // namespace vaskerel
