// The process watch: a capture that follows the matching clients as they come and go,
// run by hand on the work queue.
#include <gmock/gmock.h>

#include "capture/capture_fixture.h"
#include "messaging/event.h"
#include "protocol/messages.h"

namespace vaskerel {
namespace {

using ::testing::HasSubstr;
using testing::IOConstant;
using ::testing::Not;
using testing::Operation;

class WatchTest : public testing::OneClientFixture {};

// A process capture whose set changes continues as the same stream, pointed at the new set;
// the parent hears of it as of a rebuild.
TEST_F(WatchTest, WatchRetargetsWhenTheSetChangesAndKeepsTheTapWhenItEmpties) {
  buildZoom();
  sentEvents();
  watch();  // same set: nothing
  EXPECT_EQ(sentEvents(), std::vector<Event>{});
  EXPECT_EQ(callsOf(Operation::kClose), 0u);

  const uint64_t helper = sim_.addProcess({.pid = 77, .appId = "us.zoom.xos.helper"});
  watch();
  EXPECT_THAT(log_.text(), HasSubstr("process set changed [42] \u2192 [42, 77]\n"));
  EXPECT_THAT(log_.text(), Not(HasSubstr("reopening")));
  const auto events = sentEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "started");
  EXPECT_EQ(events[0]["source"], "process");
  EXPECT_EQ(events[0]["processes"], Event({42, 77}));
  EXPECT_EQ(events[0]["restart"], "process_change");
  EXPECT_EQ(events[0]["input_rate"], 48000);
  EXPECT_EQ(events[0]["tap_channels"], 2);
  EXPECT_EQ(sim_.targetOf(1), (std::vector<uint64_t>{zoom_, helper}));
  EXPECT_EQ(callsOf(Operation::kOpenCapture), 1u);
  EXPECT_EQ(callsOf(Operation::kStop), 0u);
  EXPECT_EQ(sim_.runningCaptures(), 1u);

  sim_.removeProcess(zoom_);
  sim_.removeProcess(helper);
  watch();
  watch();
  EXPECT_EQ(
      testing::occurrences(log_.text(), "no matching process left; keeping the current capture\n"),
      1u);
  EXPECT_EQ(sim_.openCaptures(), 1u);
  EXPECT_EQ(sentEvents(), std::vector<Event>{});
}

TEST_F(WatchTest, WatchMovesAGlobalTapToTheFirstMatch) {
  sim_.removeProcess(zoom_);
  ASSERT_EQ(build({}, {}), std::nullopt);
  watch();  // still nothing matches: the global tap stays, nothing is logged
  EXPECT_THAT(log_.text(), Not(HasSubstr("no matching process left")));
  const uint64_t zoom = sim_.addProcess({.pid = 42, .appId = "us.zoom.xos"});
  watch();
  EXPECT_THAT(log_.text(), HasSubstr("process set changed [] \u2192 [42]\n"));
  EXPECT_THAT(log_.text(), HasSubstr("reopening the capture\n"));
  EXPECT_EQ(sentEvents().back()["source"], "process");
  EXPECT_EQ(sim_.lastTarget()->processes, std::vector<uint64_t>{zoom});
}

// The audio server's notice brings the watch forward once its burst has settled: a
// check right after a notice waits; the next one without a fresh notice watches.
TEST_F(WatchTest, NoticeOfANewProcessRebuildsOnceItSettles) {
  buildZoom();
  sentEvents();
  const auto noticeCheck = [&] { onWorkQueue([&] { capturer_->checkProcessNotice(); }); };
  sim_.clearCalls();
  noticeCheck();  // no notice: no watch, not even a look at the process list
  EXPECT_EQ(sim_.calls(), std::vector<testing::Call>{});

  sim_.addProcess({.pid = 77, .appId = "us.zoom.xos"});
  noticeCheck();  // fresh: the burst may continue
  EXPECT_EQ(sentEvents(), std::vector<Event>{});
  noticeCheck();  // settled
  auto events = sentEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["processes"], Event({42, 77}));
  EXPECT_EQ(events[0]["restart"], "process_change");

  // A steady stream of notices defers the watch by the settling time at most.
  const uint64_t other = sim_.addProcess({.pid = 78, .appId = "us.zoom.xos"});
  noticeCheck();
  advanceClock(0.2);
  sim_.setRunning(other, false, true);  // not a notice: nothing appeared
  sim_.addProcess({.pid = 5, .appId = "org.music.player"});
  noticeCheck();
  EXPECT_EQ(sentEvents(), std::vector<Event>{});
  advanceClock(0.2);
  sim_.addProcess({.pid = 6, .appId = "org.music.player"});
  noticeCheck();
  events = sentEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["processes"], Event({42, 77, 78}));

  // Notices of processes that do not match change nothing.
  sim_.addProcess({.pid = 7, .appId = "org.music.player"});
  noticeCheck();
  noticeCheck();
  EXPECT_EQ(sentEvents(), std::vector<Event>{});
  EXPECT_EQ(sim_.openCaptures(), 1u);
}

TEST_F(WatchTest, WatchIgnoresAFailedSearch) {
  buildZoom();
  sentEvents();
  sim_.fail({.operation = Operation::kProcesses}, kAudioFailed);
  sim_.addProcess({.pid = 77, .appId = "us.zoom.xos"});
  watch();
  EXPECT_EQ(sentEvents(), std::vector<Event>{});
  EXPECT_EQ(callsOf(Operation::kClose), 0u);
}

Event tapCreateError(const AudioError& error) {
  return errorEvent(HelperError{"tap_create", error.status, protocol::openFailedMessage(error)});
}

// A change of the captured set that the server refuses, in place and built anew, leaves the
// running capture as it was: the parent hears of it once, and the next watch tries again.
struct FailedChange {
  const char* what;
  bool fromGlobal;  // the first matching application, while the global tap runs
  AudioStatus status;
  std::string detail = {};  // what the server says when it refuses the stream
};

class FailedChangeTest : public WatchTest, public ::testing::WithParamInterface<FailedChange> {};

TEST_P(FailedChangeTest, KeepsTheRunningCaptureAndTriesAgain) {
  const FailedChange& c = GetParam();
  if (!c.detail.empty()) {
    openFailuresSay(c.detail);
    make();
  }
  const AudioError refused{c.status, c.detail};
  if (c.fromGlobal) {
    sim_.removeProcess(zoom_);
    ASSERT_EQ(build({}, {}), std::nullopt);
  } else {
    buildZoom();
  }
  sentEvents();
  sim_.fail({.operation = Operation::kRetarget}, c.status);
  sim_.fail({.operation = Operation::kOpenCapture}, c.status);
  const uint64_t joining = sim_.addProcess({.pid = 77, .appId = "us.zoom.xos"});
  watch();
  watch();
  EXPECT_EQ(sentEvents(), std::vector<Event>{tapCreateError(refused)});
  EXPECT_THAT(log_.text(), HasSubstr("the capture continues as it was\n"));
  EXPECT_TRUE(fatalErrors_.empty());
  EXPECT_EQ(sim_.openCaptures(), 1u);
  EXPECT_EQ(sim_.runningCaptures(), 1u);
  EXPECT_EQ(sim_.targetOf(1),
            c.fromGlobal ? std::vector<uint64_t>{} : std::vector<uint64_t>{zoom_});
  EXPECT_TRUE(capturer_->capturing());
  // Its audio still comes.
  sim_.setIO({.framesPerCallback = 1600, .content = IOConstant{0.5f}});
  ASSERT_TRUE(sim_.deliver(10));
  pump();
  EXPECT_FALSE(audioFrameSizes().empty());

  sim_.clearFailures();
  watch();
  const auto events = sentEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "started");
  EXPECT_EQ(events[0]["processes"], c.fromGlobal ? Event({77}) : Event({42, 77}));
  EXPECT_EQ(events[0]["restart"], "process_change");
  EXPECT_EQ(sim_.openCaptures(), 1u);
  EXPECT_TRUE(fatalErrors_.empty());

  // A change that worked: the next failure is news again.
  sim_.fail({.operation = Operation::kRetarget}, c.status);
  sim_.fail({.operation = Operation::kOpenCapture}, c.status);
  sim_.removeProcess(joining);
  if (!c.fromGlobal) {
    watch();
    EXPECT_EQ(sentEvents(), std::vector<Event>{tapCreateError(refused)});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedChangeTest,
    ::testing::Values(FailedChange{"session_manager_away", false, kAudioNotReady},
                      FailedChange{"client_refused", false, kAudioFailed},
                      FailedChange{"server_full", false, kAudioFull},
                      FailedChange{"server_gone", false, kAudioNotRunning},
                      FailedChange{"refused_in_the_servers_words", false, kAudioFailed,
                                   "PulseAudio: Access denied"},
                      FailedChange{"global_to_process_not_ready", true, kAudioNotReady}),
    [](const auto& info) { return std::string(info.param.what); });

// Clients beyond what one capture takes are left out, the newest first, and each process
// left out is reported once; the capture runs with the rest.
TEST_F(WatchTest, ClientsBeyondTheLimitAreLeftOutAndReported) {
  sim_.setCaptureClientLimit(2);
  buildZoom();
  sentEvents();
  const uint64_t second = sim_.addProcess({.pid = 43, .appId = "us.zoom.xos"});
  sim_.addProcess({.pid = 44, .appId = "us.zoom.xos"});
  sim_.addProcess({.pid = 44, .appId = "us.zoom.xos"});  // a second client of that process
  watch();
  auto events = sentEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "started");
  EXPECT_EQ(events[0]["processes"], Event({42, 43}));
  EXPECT_EQ(events[1],
            errorEvent(HelperError{"tap_create", kAudioFull,
                                   "a capture takes at most 2 clients; left out: processes [44]"}));
  EXPECT_EQ(sim_.targetOf(1), (std::vector<uint64_t>{zoom_, second}));

  sim_.addProcess({.pid = 45, .appId = "us.zoom.xos"});
  watch();
  watch();
  EXPECT_EQ(sentEvents(), std::vector<Event>{errorEvent(HelperError{
                              "tap_create", kAudioFull,
                              "a capture takes at most 2 clients; left out: processes [45]"})});

  // A place comes free: the oldest of the others takes it.
  sim_.removeProcess(second);
  watch();
  events = sentEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["processes"], Event({42, 44}));
  EXPECT_EQ(sim_.openCaptures(), 1u);
  EXPECT_TRUE(fatalErrors_.empty());
}

// What the parent sees is the processes and the source: a client of a captured process
// that comes or goes (a browser that reopens its stream) changes nothing of it.
TEST_F(WatchTest, NoStartedWhenThePidsStayTheSame) {
  buildZoom();
  sentEvents();
  const uint64_t again = sim_.addProcess({.pid = 42, .appId = "us.zoom.xos"});
  watch();
  sim_.removeProcess(zoom_);
  watch();
  EXPECT_EQ(sentEvents(), std::vector<Event>{});
  EXPECT_EQ(sim_.targetOf(1), std::vector<uint64_t>{again});
  EXPECT_THAT(log_.text(),
              HasSubstr("capture continues unchanged: source process, processes [42]"));

  // Built anew for the same process: still nothing new to say.
  sim_.fail({.operation = Operation::kRetarget}, kAudioNoSuchProcess, testing::Times::kOnce);
  sim_.addProcess({.pid = 42, .appId = "us.zoom.xos"});
  watch();
  EXPECT_EQ(sim_.openCaptures(), 1u);
  EXPECT_EQ(sim_.targetOf(2)->size(), 2u);
  EXPECT_EQ(sentEvents(), std::vector<Event>{});
}

// A capture that cannot be pointed at the new set (a process went between the listing and
// the call) is built anew for it.
TEST_F(WatchTest, AFailedRetargetFallsBackToARebuild) {
  buildZoom();
  sentEvents();
  const uint64_t helper = sim_.addProcess({.pid = 77, .appId = "us.zoom.xos"});
  sim_.fail({.operation = Operation::kRetarget}, kAudioNoSuchProcess, testing::Times::kOnce);
  watch();
  EXPECT_THAT(log_.text(), HasSubstr("cannot change the captured processes in place: "));
  EXPECT_THAT(log_.text(), HasSubstr("reopening the capture\n"));
  EXPECT_EQ(sim_.targetOf(1), std::nullopt);  // closed
  EXPECT_EQ(sim_.targetOf(2), (std::vector<uint64_t>{zoom_, helper}));
  const auto events = sentEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["processes"], Event({42, 77}));
  EXPECT_EQ(events[0]["restart"], "process_change");
  EXPECT_TRUE(fatalErrors_.empty());
}

}  // namespace
}  // namespace vaskerel
