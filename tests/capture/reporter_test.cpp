// The cleanup record of every way a capture stream's set-up can end, to the byte: the
// parent reads these keys, and which of them appear says how far the set-up got.
#include <gtest/gtest.h>

#include "capture/capture_reporter.h"
#include "messaging/event.h"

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

}  // namespace
}  // namespace vaskerel
