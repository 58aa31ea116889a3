// start(), the "waiting" report, and stop() with its flush and its time limit.
#include <gmock/gmock.h>

#include "capture/capture_fixture.h"
#include "support/poll.h"

namespace vaskerel {
namespace {

using testing::CaptureFixture;
using ::testing::HasSubstr;
using testing::IOConstant;
using ::testing::Not;
using testing::Operation;

const Event kAllFiveKeys{{"ioproc_destroy_status", 0},
                         {"aggregate_destroy_status", 0},
                         {"aggregate_removed", true},
                         {"tap_destroy_status", 0},
                         {"tap_removed", true}};

class LifecycleTest : public CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    zoom_ = sim_.addProcess({.pid = 42, .appId = "us.zoom.xos", .output = true});
  }
  // Starts and waits until the setup has ended, in "started" or a fatal error.
  void startAndSettle() {
    capturer_->start();
    ASSERT_TRUE(runMainUntil([&] {
      for (const auto& event : events_ = concat(events_, sentEvents())) {
        if (event["event"] == "started") return true;
      }
      return !fatalErrors_.empty();
    }));
  }
  static std::vector<Event> concat(std::vector<Event> a, const std::vector<Event>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  uint64_t zoom_ = 0;
  std::vector<Event> events_;
};

// The report names the stage that is taking long, and what is being tapped once known.
TEST_F(LifecycleTest, WaitingReportWhileSetupIsBlocked) {
  struct Case {
    std::string what;
    testing::CallMatch blocked;
    std::optional<std::string> bundles;
    Event expected;
  };
  const Case cases[] = {
      {"starting the stream",
       {.operation = Operation::kStart},
       "us.zoom.xos",
       {{"event", "waiting"},
        {"stage", "device_start"},
        {"seconds", 3},
        {"source", "process"},
        {"processes", {42}}}},
      {"listing processes",
       {.operation = Operation::kProcesses},
       "us.zoom.xos",
       {{"event", "waiting"}, {"stage", "process_list"}, {"seconds", 3}}},
      {"global capture",
       {.operation = Operation::kOpenCapture},
       "no.such.app",
       {{"event", "waiting"},
        {"stage", "tap_create"},
        {"seconds", 3},
        {"source", "global"},
        {"processes", Event::array()}}},
  };
  for (const auto& c : cases) {
    const auto hold = sim_.hold(c.blocked, testing::Times::kOnce);
    make(c.bundles, {.watch = kNever,
                     .waiting = std::chrono::milliseconds(30),
                     .silence = kNever,
                     .settle = kNever});
    capturer_->start();
    ASSERT_TRUE(sim_.waitUntilHeld(hold)) << c.what;
    std::vector<Event> events;
    ASSERT_TRUE(runMainUntil([&] { return !(events = sentEvents()).empty(); })) << c.what;
    EXPECT_EQ(events, std::vector<Event>{c.expected}) << c.what;
    EXPECT_THAT(log_.text(), HasSubstr("still setting up after 3 s, stage " +
                                       c.expected["stage"].get<std::string>() + "\n"));
    sim_.release(hold);
    EXPECT_EQ(capturer_->stop(false, 10), kAllFiveKeys) << c.what;
    EXPECT_EQ(sentEvents().at(0)["event"], "started") << c.what;  // and no second report
  }
}

TEST_F(LifecycleTest, NoWaitingReportWhenSetupIsQuick) {
  make("us.zoom.xos", {.watch = kNever,
                       .waiting = std::chrono::milliseconds(100),
                       .silence = kNever,
                       .settle = kNever});
  capturer_->start();
  // The report's timer runs on the main queue, which stays still until the set-up is done,
  // however slow the machine.
  ASSERT_TRUE(testing::pollUntil([&] {
    for (const auto& event : events_ = concat(events_, sentEvents())) {
      if (event["event"] == "started") return true;
    }
    return false;
  }));
  // Past the report's time: it finds the capture running and says nothing.
  main_.context().run_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sentEvents(), std::vector<Event>{});
  EXPECT_THAT(log_.text(), Not(HasSubstr("still setting up")));
}

// With nothing to match, a matched-only capture opens nothing, not even the microphone that
// the parent asked for, and says what it waits for; the watch starts it once a client
// matches, and it stays on that client once the client is gone.
TEST_F(LifecycleTest, MatchedOnlyCapturesNothingUntilAClientMatches) {
  sim_.removeProcess(zoom_);
  sim_.addProcess({.pid = 7, .appId = "org.music.player", .output = true});
  microphone_ = {.record = true, .echoCancel = false};
  matchedOnly_ = true;
  make();
  capturer_->start();
  ASSERT_TRUE(runMainUntil([&] {
    events_ = concat(events_, sentEvents());
    return !events_.empty();
  }));
  EXPECT_EQ(events_, (std::vector<Event>{{{"event", "waiting"},
                                          {"stage", "process_list"},
                                          {"seconds", 0},
                                          {"bundles", {"us.zoom.xos"}}}}));
  watch();  // still nothing
  EXPECT_EQ(sentEvents(), std::vector<Event>{});
  EXPECT_EQ(callsOf(Operation::kOpenCapture), 0u);
  EXPECT_EQ(callsOf(Operation::kOpenMicrophone), 0u);
  EXPECT_TRUE(fatalErrors_.empty());

  const uint64_t zoom = sim_.addProcess({.pid = 42, .appId = "us.zoom.xos", .output = true});
  watch();
  auto events = sentEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "started");
  EXPECT_EQ(events[0]["source"], "process");
  EXPECT_EQ(events[0]["processes"], Event({42}));
  EXPECT_FALSE(events[0].contains("restart"));
  EXPECT_TRUE(events[0]["microphone"]["available"]);
  EXPECT_EQ(sim_.lastTarget()->processes, std::vector<uint64_t>{zoom});
  EXPECT_EQ(callsOf(Operation::kOpenMicrophone), 1u);

  sim_.removeProcess(zoom);
  watch();
  EXPECT_EQ(sentEvents(), std::vector<Event>{});
  EXPECT_EQ(callsOf(Operation::kOpenCapture), 1u);
  EXPECT_EQ(sim_.lastTarget()->processes, std::vector<uint64_t>{zoom});
  EXPECT_EQ(capturer_->stop(true, 10), kAllFiveKeys);
}

// Real-time IO and no timer of the capturer's own: the FIFO's wake alone sends the frames.
TEST_F(LifecycleTest, AudioFlowsUntilStopWithoutATimer) {
  make();
  sim_.setIO({.framesPerCallback = 480,
              .content = IOConstant{0.5f},
              .pacing = testing::IOPacing::kRealTime});
  startAndSettle();
  size_t frames = 0;
  ASSERT_TRUE(runMainUntil([&] {
    for (const auto& frame : sentFrames())
      frames += frame.isAudio() && frame.payload.size() == 3200;
    return frames >= 3;
  }));
  EXPECT_EQ(capturer_->stop(true, 10), kAllFiveKeys);
}

// More matching clients than one capture takes: the capture starts with the oldest ones and
// reports the processes it left out.
TEST_F(LifecycleTest, SetupLeavesOutTheClientsBeyondTheLimit) {
  sim_.setCaptureClientLimit(1);
  sim_.addProcess({.pid = 43, .appId = "us.zoom.xos", .output = true});
  make();
  startAndSettle();
  ASSERT_TRUE(runMainUntil([&] {
    events_ = concat(events_, sentEvents());
    return events_.size() >= 2;
  }));
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0]["processes"], Event({42}));
  EXPECT_EQ(events_[1],
            errorEvent(HelperError{"tap_create", kAudioFull,
                                   "a capture takes at most 1 clients; left out: processes [43]"}));
  EXPECT_TRUE(fatalErrors_.empty());
  EXPECT_EQ(sim_.targetOf(1), std::vector<uint64_t>{zoom_});
  EXPECT_EQ(capturer_->stop(true, 10), kAllFiveKeys);
}

TEST_F(LifecycleTest, StopWithFlushSendsEverythingAsFramesAndAShortOne) {
  make();
  startAndSettle();
  sentFrames();
  sim_.setIO({.framesPerCallback = 512, .content = IOConstant{0.5f}});
  ASSERT_TRUE(sim_.deliver(20));  // 10240 frames at 48 kHz: 3413 samples at 16 kHz, give or take
  EXPECT_EQ(capturer_->stop(true, 10), kAllFiveKeys);
  std::vector<size_t> sizes;
  size_t total = 0;
  for (const auto& frame : sentFrames()) {
    ASSERT_TRUE(frame.isAudio());
    sizes.push_back(frame.payload.size());
    total += frame.payload.size();
  }
  ASSERT_GE(sizes.size(), 2u);
  for (size_t i = 0; i + 1 < sizes.size(); ++i)
    EXPECT_EQ(sizes[i], 3200u);
  EXPECT_GT(sizes.back(), 0u);
  EXPECT_LT(sizes.back(), 3200u);
  EXPECT_NEAR(static_cast<double>(total) / 2, 10240.0 / 3, 700);  // all but the filter's share
  EXPECT_EQ(sim_.openCaptures(), 0u);
}

TEST_F(LifecycleTest, StopWithoutFlushSendsNoAudio) {
  make();
  startAndSettle();
  sentFrames();
  // Less than a frame's input (4800 frames at 48 kHz), which only a flush would send.
  sim_.setIO({.framesPerCallback = 512, .content = IOConstant{0.5f}});
  ASSERT_TRUE(sim_.deliver(9));
  EXPECT_EQ(capturer_->stop(false, 10), kAllFiveKeys);
  EXPECT_TRUE(sentFrames().empty());
  // Stopped: a watch does nothing at all.
  sim_.clearCalls();
  sim_.addProcess({.pid = 77, .appId = "us.zoom.xos"});
  watch();
  EXPECT_TRUE(sim_.calls().empty());
}

TEST_F(LifecycleTest, StopGivesUpWhileTheAudioServerIsBlocked) {
  make();
  startAndSettle();
  const auto hold = sim_.hold({.operation = Operation::kClose});
  EXPECT_EQ(capturer_->stop(true, 0.2), std::nullopt);
  ASSERT_TRUE(sim_.waitUntilHeld(hold));
  sim_.release(hold);
  // The stop step still runs to its end.
  EXPECT_EQ(onWorkQueue([&] { return capturer_->cleanupResult(); }), kAllFiveKeys);
}

TEST_F(LifecycleTest, SetupFailureIsFatalAndStopFindsNothing) {
  sim_.fail({.operation = Operation::kProcesses}, kAudioNotRunning);
  make();
  startAndSettle();
  ASSERT_EQ(fatalErrors_.size(), 1u);
  EXPECT_EQ(fatalErrors_[0],
            (HelperError{"process_list", kAudioNotRunning, "no audio server answers"}));
  EXPECT_EQ(capturer_->stop(true, 10), Event::object());
  EXPECT_TRUE(sentFrames().empty());
}

TEST_F(LifecycleTest, StopRightAfterStartTearsDownWhatTheSetupBuilt) {
  make("us.zoom.xos", {.watch = std::chrono::milliseconds(10),
                       .waiting = kNever,
                       .silence = std::chrono::milliseconds(10),
                       .settle = std::chrono::milliseconds(10)});
  capturer_->start();
  EXPECT_EQ(capturer_->stop(true, 10), kAllFiveKeys);
  // The timers were cancelled: nothing asks the audio server any more.
  sim_.clearCalls();
  onWorkQueue([] {});
  main_.context().run_for(std::chrono::milliseconds(50));
  onWorkQueue([] {});
  EXPECT_TRUE(sim_.calls().empty());
}

// Released without a stop, the capturer's handlers find it gone and do nothing, and its
// stream closes with it.
TEST_F(LifecycleTest, ReleasedCapturerLeavesNoHandlerBehind) {
  const auto soon = std::chrono::milliseconds(5);
  make("us.zoom.xos", {.watch = soon, .waiting = soon, .silence = soon, .settle = soon});
  startAndSettle();
  std::weak_ptr<Capturer> weak = capturer_;
  capturer_.reset();
  // A pump may be running and hold it a moment longer.
  EXPECT_TRUE(runMainUntil([&] { return weak.expired(); }));
  main_.context().run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(sentEvents().empty());
  EXPECT_EQ(sim_.openCaptures(), 0u);
}

}  // namespace
}  // namespace vaskerel
