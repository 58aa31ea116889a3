// capture on the private headless servers that CTest starts for this suite, with fake
// meeting applications beside ones that do not match. What the graph shows is checked on
// PipeWire alone.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "e2e/helper_run.h"
#include "protocol/messages.h"

namespace vaskerel::testing {
namespace {

// Our capture streams' node name.
constexpr std::string_view kTapNodePrefix = "app.vaskerel.audio.capture";

// Whether the program maps a file whose name holds `name`.
bool maps(pid_t pid, std::string_view name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(file, line)) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

// Whether one of the program's threads runs under SCHED_FIFO.
bool hasRealtimeThread(pid_t pid) {
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const int policy = ::sched_getscheduler(std::stoi(task.path().filename().string()));
    if (policy >= 0 && (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO) return true;
  }
  return false;
}

// Whether a thread of ours may be made real-time directly, as the program tries first.
bool mayUseRealtime() {
  bool allowed = false;
  std::thread([&] {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    allowed = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0;
  }).join();
  return allowed;
}

class Capture : public OnEachServer {
 protected:
  // Our capture streams on the server: capture nodes on PipeWire, recording streams on
  // PulseAudio (on the private server nothing else records). A server that cannot be
  // asked gives a count that no check takes.
  size_t captureStreams() const {
    if (kind == kPulseAudio) {
      const auto streams = recordStreamsOnPulseAudio(runtime);
      return streams ? streams->recording : std::numeric_limits<size_t>::max();
    }
    return nodesNamedWith(graph(), kTapNodePrefix).size();
  }
  // No stream of ours is left, also none of those that hold a sink's latency on PulseAudio.
  bool nothingLeft() const {
    if (kind == kPulseAudio) {
      const auto streams = recordStreamsOnPulseAudio(runtime);
      return streams && streams->recording == 0 && streams->corked == 0;
    }
    return nodesNamedWith(graph(), kTapNodePrefix).empty();
  }
};

// The tapped application's channels differ, so the level tells a mean of the channels
// from a sum or from one channel alone.
TEST_P(Capture, StreamsTheMatchingApplicationOnly) {
  auto zoom = play("zoom", StereoTone{1000, 0.6, 0.2});
  auto other = play("music-player", 440);
  size_t zoomLinksBefore = 0;
  if (kind == kPipeWire) {
    const auto before = graph();
    zoomLinksBefore = neighbourhoodOf(before, nodesOfProcess(before, zoom->pid())).links;
  }

  HelperRun run("capture", {"--bundles", "zoom"}, server());
  ASSERT_TRUE(run.ready());
  EXPECT_EQ(run.nextEvent(), startedEvent("process", {zoom->pid()}));
  ASSERT_TRUE(run.listen());
  const double heard = run.level(1000);
  EXPECT_NEAR(decibels(heard, 0.4), 0.0, 1.0) << "amplitude " << heard;
  EXPECT_LT(decibels(run.level(440), heard), -60.0);
  EXPECT_TRUE(run.waitingEvents().empty());
  EXPECT_EQ(captureStreams(), 1u);
  if (kind != kPipeWire) {
    run.stopWithSIGTERM(cleanCleanup());
    EXPECT_TRUE(nothingLeft());
    return;
  }

  // One capture node, fed by the application's two channels and nothing else; the
  // application still plays to its sink as before.
  const auto running = graph();
  const auto taps = nodesNamedWith(running, kTapNodePrefix);
  const auto zoomNodes = nodesOfProcess(running, zoom->pid());
  EXPECT_EQ(taps.size(), 1u);
  EXPECT_EQ(neighbourhoodOf(running, taps).links, 2u);
  EXPECT_EQ(linksBetween(running, zoomNodes, taps), 2u);
  EXPECT_EQ(neighbourhoodOf(running, zoomNodes).links, zoomLinksBefore + 2);

  // The client loads what a capture uses and no more. A capture of processes converts
  // nothing: no stream adapter, no converter. The real-time module and the D-Bus support of
  // libpipewire's own configuration map libdbus and its libraries to reach RTKit, which a
  // process that may make its audio thread real-time itself, as here, does not need.
  EXPECT_FALSE(maps(run.child().pid(), "libspa-audioconvert.so"));
  EXPECT_FALSE(maps(run.child().pid(), "libpipewire-module-adapter.so"));
  if (mayUseRealtime()) {
    const pid_t pid = run.child().pid();
    EXPECT_FALSE(maps(pid, "libdbus-1.so"));
    EXPECT_FALSE(maps(pid, "libpipewire-module-session-manager.so"));
    EXPECT_TRUE(hasRealtimeThread(pid));
  }

  run.stopWithSIGTERM(cleanCleanup());
  const auto after = graph();
  EXPECT_TRUE(nodesNamedWith(after, kTapNodePrefix).empty());
  EXPECT_EQ(neighbourhoodOf(after, nodesOfProcess(after, zoom->pid())).links, zoomLinksBefore);
}

// A tone above the output's Nyquist frequency: 10 kHz comes back at 6 kHz unless the
// resampler to 16 kHz stops it. A second application's quieter 997 Hz shows that the tap
// hears them (silence has no image either), and it keeps the 16-bit frames from hiding a
// small image: alone, a sine below half a step rounds to silence; beside the other tone
// the rounding spreads over every bin, far below the bound.
TEST_P(Capture, KeepsTheAliasOfAHighToneOut) {
  auto zoom = play("zoom", 10000);
  auto teams = play("teams", StereoTone{997, 0.25, 0.25});
  HelperRun run("capture", {"--bundles", "zoom,teams"}, server());
  ASSERT_TRUE(run.ready());
  EXPECT_EQ(run.nextEvent(), startedEvent("process", {std::min(zoom->pid(), teams->pid()),
                                                      std::max(zoom->pid(), teams->pid())}));
  ASSERT_TRUE(run.hearTone(997, 0.25, kEventTimeout));
  ASSERT_TRUE(run.hear(1.0));
  EXPECT_NEAR(decibels(run.level(997), 0.25), 0.0, 1.0);
  const double image = decibels(run.level(6000), kAmplitude);
  RecordProperty("image_db", std::to_string(image));
  EXPECT_LT(image, -100.0);
  EXPECT_TRUE(run.waitingEvents().empty());
  run.stopWithSIGTERM(cleanCleanup());
}

// With nothing to match, everything that reaches the default output; a matching
// application that starts later makes the watch rebuild on it alone.
TEST_P(Capture, TapsEverythingUntilAMatchingApplicationPlays) {
  auto other = play("music-player", 440);
  HelperRun run("capture", {"--bundles", "zoom"}, server());
  ASSERT_TRUE(run.ready());
  EXPECT_EQ(run.nextEvent(), startedEvent("global", {}));
  ASSERT_TRUE(run.listen());
  EXPECT_NEAR(decibels(run.level(440), kAmplitude), 0.0, 1.0);
  EXPECT_EQ(captureStreams(), 1u);

  auto zoom = play("zoom", 1000);
  EXPECT_EQ(run.nextEvent(kRebuildTimeout),
            startedEvent("process", {zoom->pid()}, "process_change"));
  ASSERT_TRUE(run.listen());
  EXPECT_NEAR(decibels(run.level(1000), kAmplitude), 0.0, 1.0);
  EXPECT_LT(decibels(run.level(440), kAmplitude), -60.0);
  EXPECT_TRUE(run.waitingEvents().empty());
  EXPECT_EQ(captureStreams(), 1u);
  if (kind != kPipeWire) {
    run.stopWithSIGTERM(cleanCleanup());
    EXPECT_TRUE(nothingLeft());
    return;
  }

  // The rebuild replaced the capture node: one is left, fed by the application alone.
  const auto running = graph();
  const auto taps = nodesNamedWith(running, kTapNodePrefix);
  EXPECT_EQ(taps.size(), 1u);
  EXPECT_EQ(neighbourhoodOf(running, taps).links, 2u);
  EXPECT_EQ(linksBetween(running, nodesOfProcess(running, zoom->pid()), taps), 2u);

  run.stopWithSIGTERM(cleanCleanup());
  EXPECT_TRUE(nodesNamedWith(graph(), kTapNodePrefix).empty());
}

// With --matched-only nothing is captured while nothing matches: a stranger that plays all
// along reaches the parent neither before the matching application plays nor after.
TEST_P(Capture, MatchedOnlyWaitsForAMatchingApplication) {
  auto other = play("music-player", 440);
  HelperRun run("capture", {"--bundles", "zoom", "--matched-only"}, server());
  ASSERT_TRUE(run.ready());
  EXPECT_EQ(
      run.nextEvent(),
      (Event{
          {"event", "waiting"}, {"stage", "process_list"}, {"seconds", 0}, {"bundles", {"zoom"}}}));
  EXPECT_EQ(captureStreams(), 0u);

  auto zoom = play("zoom", 1000);
  EXPECT_EQ(run.nextEvent(kRebuildTimeout), startedEvent("process", {zoom->pid()}));
  EXPECT_TRUE(run.audio().empty());
  ASSERT_TRUE(run.listen());
  EXPECT_NEAR(decibels(run.level(1000), kAmplitude), 0.0, 1.0);
  EXPECT_LT(decibels(run.loudestSince(440, 0), kAmplitude), -60.0);
  EXPECT_TRUE(run.waitingEvents().empty());
  EXPECT_EQ(captureStreams(), 1u);
  run.stopWithSIGTERM(cleanCleanup());
}

// A parent that goes away ends the capture as well, and takes nothing of ours with it.
TEST_P(Capture, EndsWhenTheParentCloses) {
  auto zoom = play("zoom", 1000);
  HelperRun run("capture", {"--bundles", "zoom"}, server());
  ASSERT_TRUE(run.ready());
  EXPECT_EQ(run.nextEvent(), startedEvent("process", {zoom->pid()}));
  ASSERT_TRUE(run.hear(0.5));
  ASSERT_EQ(captureStreams(), 1u);

  run.parent().closeConnection();
  // The watcher or a failed write notices first; either way the end is a normal one.
  EXPECT_EQ(run.child().wait().exitStatus, 0);
  EXPECT_TRUE(nothingLeft());
}

// Digital silence from a tapped application that plays: what a capture without the right
// to record hears. The helper says so once it has heard ten seconds of it.
TEST_P(Capture, ReportsAnApplicationThatPlaysOnlyZeros) {
  auto zoom = play("zoom", StereoTone{1000, 0, 0});
  HelperRun run("capture", {"--bundles", "zoom"}, server());
  ASSERT_TRUE(run.ready());
  EXPECT_EQ(run.nextEvent(), startedEvent("process", {zoom->pid()}));

  EXPECT_EQ(run.nextEvent(std::chrono::seconds(30)), (Event{{"event", "silent"},
                                                            {"reason", "zeros"},
                                                            {"seconds", 10},
                                                            {"hint", protocol::kSilentHint}}));
  // Not before ten seconds of it, less what the resampler and the last frame hold back.
  EXPECT_GE(run.audio().size(), 16000u * 95 / 10);
  EXPECT_TRUE(std::all_of(run.audio().begin(), run.audio().end(),
                          [](float sample) { return sample == 0; }));
  run.stopWithSIGTERM(cleanCleanup());
}

INSTANTIATE_TEST_SUITE_P(Servers, Capture, kBothServers, serverTestName);

}  // namespace
}  // namespace vaskerel::testing
