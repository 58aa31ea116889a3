// capture on the private headless instance that CTest starts for this suite, with fake
// meeting applications beside ones that do not match.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "e2e/helper_stream.h"
#include "support/helper_process.h"
#include "support/pipewire_support.h"

namespace vaskerel {
namespace {

using testing::decibels;
using testing::FakeMeetingApp;
using testing::HelperProcess;
using testing::HelperStream;

constexpr double kAmplitude = 0.5;
// Our capture streams carry the tap's UID as their node name.
constexpr std::string_view kTapNodePrefix = "app.vaskerel.audio.tap.";

class CaptureOnPipeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = ::getenv("PIPEWIRE_RUNTIME_DIR");
    ASSERT_NE(dir, nullptr) << "run through ctest";
    runtime = dir;
  }

  std::unique_ptr<HelperProcess> startCapture(const std::string& bundles) {
    return std::make_unique<HelperProcess>("capture",
                                           std::vector<std::string>{"--bundles", bundles},
                                           testing::serverEnvironment(runtime));
  }

  nlohmann::json graph() const { return testing::dumpGraph(runtime); }

  std::string runtime;
  testing::TempDir folder;
};

// The tapped application's channels differ, so the level tells a mean of the channels
// from a sum or from one channel alone.
TEST_F(CaptureOnPipeWire, StreamsTheMatchingApplicationOnly) {
  FakeMeetingApp zoom(folder.path(), "zoom", testing::StereoTone{1000, 0.6, 0.2}, runtime);
  FakeMeetingApp other(folder.path(), "music-player", 440, kAmplitude, runtime);
  ASSERT_TRUE(testing::waitUntilPlaying(zoom.pid(), runtime));
  ASSERT_TRUE(testing::waitUntilPlaying(other.pid(), runtime));
  const auto before = graph();
  const size_t zoomLinksBefore =
      testing::neighbourhoodOf(before, testing::nodesOfProcess(before, zoom.pid())).links;

  auto helper = startCapture("zoom");
  HelperStream stream(helper->socket());
  ASSERT_EQ(stream.nextEvent().value_or(Event()).value("event", ""), "ready");
  EXPECT_EQ(stream.nextEvent(), testing::startedEvent("process", {zoom.pid()}));

  ASSERT_TRUE(stream.listen());
  const double heard = stream.level(1000);
  EXPECT_NEAR(decibels(heard, 0.4), 0.0, 1.0) << "amplitude " << heard;
  EXPECT_LT(decibels(stream.level(440), heard), -60.0);
  EXPECT_TRUE(stream.waitingEvents().empty());

  // One capture node, fed by the application's two channels and nothing else; the
  // application still plays to its sink as before.
  const auto running = graph();
  const auto taps = testing::nodesNamedWith(running, kTapNodePrefix);
  const auto zoomNodes = testing::nodesOfProcess(running, zoom.pid());
  EXPECT_EQ(taps.size(), 1u);
  EXPECT_EQ(testing::neighbourhoodOf(running, taps).links, 2u);
  EXPECT_EQ(testing::linksBetween(running, zoomNodes, taps), 2u);
  EXPECT_EQ(testing::neighbourhoodOf(running, zoomNodes).links, zoomLinksBefore + 2);

  testing::stopWithSIGTERM(*helper, stream, testing::cleanCleanup());
  const auto after = graph();
  EXPECT_TRUE(testing::nodesNamedWith(after, kTapNodePrefix).empty());
  EXPECT_EQ(testing::neighbourhoodOf(after, testing::nodesOfProcess(after, zoom.pid())).links,
            zoomLinksBefore);
}

// With nothing to match, everything that reaches the default output; a matching
// application that starts later makes the watch rebuild on it alone.
TEST_F(CaptureOnPipeWire, TapsEverythingUntilAMatchingApplicationPlays) {
  FakeMeetingApp other(folder.path(), "music-player", 440, kAmplitude, runtime);
  ASSERT_TRUE(testing::waitUntilPlaying(other.pid(), runtime));

  auto helper = startCapture("zoom");
  HelperStream stream(helper->socket());
  ASSERT_EQ(stream.nextEvent().value_or(Event()).value("event", ""), "ready");
  EXPECT_EQ(stream.nextEvent(), testing::startedEvent("global", {}));
  ASSERT_TRUE(stream.listen());
  EXPECT_NEAR(decibels(stream.level(440), kAmplitude), 0.0, 1.0);
  EXPECT_EQ(testing::nodesNamedWith(graph(), kTapNodePrefix).size(), 1u);

  FakeMeetingApp zoom(folder.path(), "zoom", 1000, kAmplitude, runtime);
  EXPECT_EQ(stream.nextEvent(testing::kRebuildTimeout),
            testing::startedEvent("process", {zoom.pid()}, "process_change"));
  ASSERT_TRUE(stream.listen());
  EXPECT_NEAR(decibels(stream.level(1000), kAmplitude), 0.0, 1.0);
  EXPECT_LT(decibels(stream.level(440), kAmplitude), -60.0);
  EXPECT_TRUE(stream.waitingEvents().empty());

  // The rebuild replaced the capture node: one is left, fed by the application alone.
  const auto running = graph();
  const auto taps = testing::nodesNamedWith(running, kTapNodePrefix);
  EXPECT_EQ(taps.size(), 1u);
  EXPECT_EQ(testing::neighbourhoodOf(running, taps).links, 2u);
  EXPECT_EQ(testing::linksBetween(running, testing::nodesOfProcess(running, zoom.pid()), taps), 2u);

  testing::stopWithSIGTERM(*helper, stream, testing::cleanCleanup());
  EXPECT_TRUE(testing::nodesNamedWith(graph(), kTapNodePrefix).empty());
}

// A parent that goes away ends the capture as well, and takes nothing of ours with it.
TEST_F(CaptureOnPipeWire, EndsWhenTheParentCloses) {
  FakeMeetingApp zoom(folder.path(), "zoom", 1000, kAmplitude, runtime);
  ASSERT_TRUE(testing::waitUntilPlaying(zoom.pid(), runtime));
  auto helper = startCapture("zoom");
  HelperStream stream(helper->socket());
  ASSERT_EQ(stream.nextEvent().value_or(Event()).value("event", ""), "ready");
  EXPECT_EQ(stream.nextEvent(), testing::startedEvent("process", {zoom.pid()}));
  ASSERT_TRUE(stream.hear(0.5));
  ASSERT_EQ(testing::nodesNamedWith(graph(), kTapNodePrefix).size(), 1u);

  helper->parent().closeConnection();
  // The watcher or a failed write notices first; either way the end is a normal one.
  EXPECT_EQ(helper->child().wait().exitStatus, 0);
  EXPECT_TRUE(testing::nodesNamedWith(graph(), kTapNodePrefix).empty());
}

// Digital silence from a tapped application that plays: what a capture without the right
// to record hears. The helper says so once it has heard ten seconds of it.
TEST_F(CaptureOnPipeWire, ReportsAnApplicationThatPlaysOnlyZeros) {
  FakeMeetingApp zoom(folder.path(), "zoom", testing::StereoTone{1000, 0, 0}, runtime);
  ASSERT_TRUE(testing::waitUntilPlaying(zoom.pid(), runtime));
  auto helper = startCapture("zoom");
  HelperStream stream(helper->socket());
  ASSERT_EQ(stream.nextEvent().value_or(Event()).value("event", ""), "ready");
  EXPECT_EQ(stream.nextEvent(), testing::startedEvent("process", {zoom.pid()}));

  EXPECT_EQ(stream.nextEvent(std::chrono::seconds(30)),
            (Event{{"event", "silent"},
                   {"reason", "zeros"},
                   {"seconds", 10},
                   {"hint", "System Audio Recording permission missing?"}}));
  // Not before ten seconds of it, less what the resampler and the last frame hold back.
  EXPECT_GE(stream.audio().size(), 16000u * 95 / 10);
  EXPECT_TRUE(std::all_of(stream.audio().begin(), stream.audio().end(),
                          [](float sample) { return sample == 0; }));
  testing::stopWithSIGTERM(*helper, stream, testing::cleanCleanup());
}

}  // namespace
}  // namespace vaskerel
