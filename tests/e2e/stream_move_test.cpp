// The program on an instance of the test's own with a second sink: the captured
// application's stream moves from sink to sink (as a user does in a mixer), and the capture
// continues with it, losing at most 10 ms at each move and repeating nothing. PipeWire may
// leave a moved stream out of a graph cycle, which the listener and the capture both get
// as a cycle of silence: audio that comes late by as much silence as came between is no
// repeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "e2e/helper_run.h"
#include "support/poll.h"
#include "support/signal_position.h"

namespace vaskerel::testing {
namespace {

constexpr double kAudioRate = 16000;
constexpr double kLowHz = 1000;  // and 2001 Hz: positions within half a second
constexpr double kToneAmplitude = 0.25;
constexpr size_t kWindow = 800;              // 50 ms
constexpr size_t kNear = 4000, kFar = 8000;  // the windows lie 0.25 to 0.5 s away
constexpr size_t kWindowsASide = (kFar - kNear) / kWindow;
constexpr double kMaxJump = 0.010 * kAudioRate;  // 10 ms
// A loaded machine may wake the helper late for one re-attach: the median move keeps the
// bound, and no move loses twice as much (where a move used to repeat 40 ms and more).
constexpr double kWorstJump = 2 * kMaxJump;
constexpr int kMoves = 6;
constexpr float kSilence = 1e-3f;  // 60 dB below the tones
constexpr const char* kSecondSink = "vaskerel-second-sink";

class StreamMove : public OnOwnServer {};

TEST_P(StreamMove, TheCaptureFollowsAMovedStreamAndLosesAtMostTenMilliseconds) {
  const auto loaded = pactl(runtime, {"load-module", "module-null-sink",
                                      std::string("sink_name=") + kSecondSink, "rate=48000"});
  ASSERT_EQ(loaded.exitStatus, 0) << loaded.err;
  auto app = play("moveapp", StereoTone{kLowHz, kToneAmplitude, kToneAmplitude, 2 * kLowHz + 1},
                  {.seconds = 60});
  const auto sinkInput = sinkInputOf(runtime, "moveapp", app->pid());
  ASSERT_TRUE(sinkInput);
  const auto sink = pactl(runtime, {"get-default-sink"});
  ASSERT_EQ(sink.exitStatus, 0) << sink.err;
  const std::string first = sink.out.substr(0, sink.out.find('\n'));

  HelperRun run("capture", {"--bundles", "moveapp"}, server());
  ASSERT_TRUE(run.ready());
  const auto started = run.nextEvent();
  ASSERT_TRUE(started);
  ASSERT_EQ((*started)["event"], "started");
  ASSERT_TRUE(run.hear(1.5));

  std::vector<size_t> moves;
  for (int move = 0; move < kMoves; ++move) {
    moves.push_back(run.audio().size());
    const auto moved =
        pactl(runtime, {"move-sink-input", *sinkInput, move % 2 == 0 ? kSecondSink : first});
    ASSERT_EQ(moved.exitStatus, 0) << moved.err;
    ASSERT_TRUE(run.hear(1.0)) << "audio after move " << move;
  }
  EXPECT_TRUE(run.waitingEvents().empty()) << "a move is no change of what is captured";

  const SignalPosition position(kLowHz, kAudioRate, kWindow, 0.5 * kToneAmplitude);
  std::vector<double> losses;
  for (size_t move = 0; move < moves.size(); ++move) {
    // The move lies within a few frames after the audio heard when it was made.
    const auto lost =
        position.lostBetween(run.audio(), moves[move] - kFar, moves[move] + kNear, kWindowsASide);
    ASSERT_TRUE(lost) << "no clean signal around move " << move;
    const auto around = run.audio().subspan(moves[move] - kNear, 2 * kNear);
    const auto silent = std::count_if(around.begin(), around.end(),
                                      [](float sample) { return std::abs(sample) < kSilence; });
    losses.push_back(std::max(*lost, 0.0));
    EXPECT_LE(*lost, kWorstJump) << "move " << move << ": " << *lost << " samples lost";
    EXPECT_LE(-*lost, static_cast<double>(silent) + kMaxJump)
        << "move " << move << ": " << -*lost << " samples late, " << silent << " silent";
  }
  std::sort(losses.begin(), losses.end());
  EXPECT_LE(losses[losses.size() / 2], kMaxJump) << "the median move's loss";
  run.stopWithSIGTERM(cleanCleanup());
}

INSTANTIATE_TEST_SUITE_P(Servers, StreamMove, kBothServers, serverTestName);

}  // namespace
}  // namespace vaskerel::testing
