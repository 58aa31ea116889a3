#include "detect/detector.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/completion.h"
#include "platform/own_process.h"
#include "protocol/messages.h"
#include "support/frames.h"
#include "support/poll.h"
#include "support/sim_audio_system.h"
#include "support/socket_pair.h"

namespace vaskerel {
namespace {

using testing::CallMatch;
using testing::Operation;
using testing::SimAudioSystem;
using testing::Times;

constexpr AudioStatus kWhat = kAudioFailed;
constexpr AudioStatus kStop = kAudioNotRunning;

Event entry(std::string bundle, int pid, std::string name, bool input, bool output) {
  return Event{
      {"bundle", bundle}, {"pid", pid}, {"name", name}, {"input", input}, {"output", output}};
}
Event processes(std::vector<Event> active) {
  return Event{{"event", "processes"}, {"active", active.empty() ? Event::array() : Event(active)}};
}
Event listError(AudioStatus status) {
  return Event{{"event", "error"},
               {"stage", "process_list"},
               {"status", status},
               {"message", protocol::listFailedMessage(AudioError{status})}};
}

class DetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sender_ = FrameSender::make(pair_.helper(), main_);
    detector_ =
        std::make_shared<Detector>(sender_, Matcher(std::nullopt), 2.0, sim_, sim_.processInfo());
  }
  void TearDown() override {
    detector_->stop();
    detector_.reset();
    sender_.reset();
  }

  // One scan, and the events it sent.
  std::vector<Event> scan() {
    detector_->scan();
    return sent();
  }
  std::vector<Event> sent() {
    EXPECT_TRUE(sender_->flush(10));
    std::vector<Event> events;
    for (const auto& frame : testing::readWaitingFrames(pair_.parent()))
      events.push_back(frame.json());
    return events;
  }

  SimAudioSystem sim_;
  platform::MainQueue main_;
  testing::SocketPair pair_;
  std::shared_ptr<FrameSender> sender_;
  std::shared_ptr<Detector> detector_;
};

TEST_F(DetectorTest, ReportsTheActiveMeetingApplicationsSortedByPid) {
  sim_.addProcess(
      {.pid = 900, .appId = "us.zoom.xos", .output = true, .executablePath = "/opt/zoom/zoom"});
  sim_.addProcess(
      {.pid = 300, .appId = "com.microsoft.teams2", .input = true, .shortName = "teams"});
  sim_.addProcess({.pid = 400, .appId = "us.zoom.xos"});  // running, but silent
  sim_.addProcess({.pid = 500, .appId = "org.mozilla.firefox", .output = true});
  sim_.addProcess({.pid = ownPID(), .appId = "us.zoom.xos", .input = true, .output = true});
  EXPECT_EQ(scan(),
            std::vector<Event>{processes({entry("com.microsoft.teams2", 300, "teams", true, false),
                                          entry("us.zoom.xos", 900, "zoom", false, true)})});
  EXPECT_EQ(scan(), std::vector<Event>{});  // nothing changed: no traffic
}

TEST_F(DetectorTest, FoldsTheClientsOfOnePid) {
  sim_.addProcess(
      {.pid = 42, .appId = "us.zoom.xos", .input = true, .executablePath = "/opt/zoom/zoom"});
  sim_.addProcess({.pid = 42,
                   .appId = "us.zoom.xos.helper",
                   .output = true,
                   .executablePath = "/opt/zoom/zoom"});
  EXPECT_EQ(scan(), std::vector<Event>{processes({entry("us.zoom.xos", 42, "zoom", true, true)})});
}

// Each step scripts the audio system, scans once, and names what must be sent.
TEST_F(DetectorTest, ReportsOnlyChangesAndEachFailureStatusOnce) {
  const uint64_t zoom = sim_.addProcess({.pid = 42, .appId = "us.zoom.xos"});
  struct Step {
    std::string what;
    std::function<void()> script;
    std::vector<Event> expected;
  };
  const auto failList = [&](AudioStatus status) {
    return [&, status] {
      sim_.clearFailures();
      sim_.fail({.operation = Operation::kProcesses}, status);
    };
  };
  const auto running = [&](bool input, bool output) {
    return [&, input, output] {
      sim_.clearFailures();
      sim_.setRunning(zoom, input, output);
    };
  };
  const Step steps[] = {
      {"first scan, nothing active", running(false, false), {processes({})}},
      {"steady state", running(false, false), {}},
      {"output starts",
       running(false, true),
       {processes({entry("us.zoom.xos", 42, "", false, true)})}},
      {"input joins", running(true, true), {processes({entry("us.zoom.xos", 42, "", true, true)})}},
      {"failure", failList(kWhat), {listError(kWhat)}},
      {"same failure", failList(kWhat), {}},
      {"same failure again", failList(kWhat), {}},
      {"other failure", failList(kStop), {listError(kStop)}},
      {"recovery to the same set", running(true, true), {}},
      {"failure after a success", failList(kStop), {listError(kStop)}},
      {"recovery to a new set", running(false, false), {processes({})}},
  };
  for (const auto& step : steps) {
    step.script();
    EXPECT_EQ(scan(), step.expected) << step.what;
  }
}

TEST_F(DetectorTest, ScansOnItsQueueUntilStopped) {
  const uint64_t zoom = sim_.addProcess({.pid = 42, .appId = "us.zoom.xos"});
  detector_ =
      std::make_shared<Detector>(sender_, Matcher(std::nullopt), 0.1, sim_, sim_.processInfo());
  // The scans run on the detector's queue: nothing here runs the main queue.
  const auto sentSoon = [&] {
    std::vector<Event> events;
    testing::pollUntil([&] {
      events = sent();
      return !events.empty();
    });
    return events;
  };
  detector_->start();
  EXPECT_EQ(sentSoon(), std::vector<Event>{processes({})});
  sim_.setRunning(zoom, false, true);
  EXPECT_EQ(sentSoon(), std::vector<Event>{processes({entry("us.zoom.xos", 42, "", false, true)})});

  detector_->stop();
  // A scan that was under way when the stop came has ended once the queue gets to this.
  platform::Completion idle;
  detector_->scanQueue().async([&] { idle.signal(); });
  ASSERT_TRUE(idle.waitFor(std::chrono::seconds(10)));
  sim_.clearCalls();
  sim_.setRunning(zoom, true, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));  // several periods: nothing comes
  EXPECT_EQ(sent(), std::vector<Event>{});
  EXPECT_TRUE(sim_.calls().empty());
}

// A scan that a hung server holds does not hold up the stop, and sends nothing after it.
TEST_F(DetectorTest, AStopDoesNotWaitForAScanThatHangs) {
  sim_.addProcess({.pid = 42, .appId = "us.zoom.xos"});
  const auto hung = sim_.hold({.operation = Operation::kProcesses});
  detector_->start();
  ASSERT_TRUE(sim_.waitUntilHeld(hung));
  detector_->stop();  // returns while the scan hangs
  sim_.release(hung);
  platform::Completion idle;
  detector_->scanQueue().async([&] { idle.signal(); });
  ASSERT_TRUE(idle.waitFor(std::chrono::seconds(10)));
  EXPECT_EQ(sent(), std::vector<Event>{});
}

}  // namespace
}  // namespace vaskerel
