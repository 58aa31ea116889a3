#include "detect/detector.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/own_process.h"
#include "support/frames.h"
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
               {"message", "kAudioHardwarePropertyProcessObjectList failed"}};
}

class DetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sender_ = FrameSender::make(pair_.helper(), main_);
    detector_ = std::make_shared<Detector>(sender_, Matcher(std::nullopt), 2.0, sim_, main_,
                                           sim_.processInfo());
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

TEST_F(DetectorTest, ScansOnItsTimerUntilStopped) {
  const uint64_t zoom = sim_.addProcess({.pid = 42, .appId = "us.zoom.xos"});
  detector_ = std::make_shared<Detector>(sender_, Matcher(std::nullopt), 0.1, sim_, main_,
                                         sim_.processInfo());
  // Runs the main queue until the detector has sent something.
  const auto runUntilSent = [&] {
    std::vector<Event> events;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (events.empty() && std::chrono::steady_clock::now() < deadline) {
      main_.context().run_one_for(std::chrono::seconds(1));
      events = sent();
    }
    return events;
  };
  detector_->start();
  EXPECT_EQ(runUntilSent(), std::vector<Event>{processes({})});
  sim_.setRunning(zoom, false, true);
  EXPECT_EQ(runUntilSent(),
            std::vector<Event>{processes({entry("us.zoom.xos", 42, "", false, true)})});

  detector_->stop();
  sim_.clearCalls();
  sim_.setRunning(zoom, true, true);
  main_.context().run_for(std::chrono::milliseconds(350));  // several periods
  EXPECT_EQ(sent(), std::vector<Event>{});
  EXPECT_TRUE(sim_.calls().empty());
}

}  // namespace
}  // namespace vaskerel
