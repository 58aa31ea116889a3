// The program on an instance of the test's own, which the test stops (SIGSTOP) under it
// and lets continue (SIGCONT): a stop still ends within its bound, and a capture continues in
// step with the clock, however much the server delivers at once when it runs again.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/helper_run.h"
#include "support/poll.h"

namespace vaskerel::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kAudioRate = 16000;
// The protocol's bound from the termination signal to the socket's end.
constexpr double kStopBoundSeconds = 2.5;
// What may reach the parent ahead of the clock once the server runs again: the helper's
// slack, and what waited in the helper for a whole frame.
constexpr double kAheadSeconds = 0.5 + 0.25;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A process's name and parent, from /proc/PID/stat; state is its run state ('T' stopped).
struct ProcStat {
  std::string name;
  char state = '?';
  pid_t parent = 0;
};

std::optional<ProcStat> procStat(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat stat;
  stat.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  rest >> stat.state >> stat.parent;
  return stat;
}

// The server's own process ("pipewire" or "pulseaudio") below the instance that the
// script started in `runtime`.
pid_t serverProcess(ServerKind kind, const fs::path& runtime) {
  std::ifstream file(runtime / "headless.pid");
  pid_t root = 0;
  file >> root;
  if (root < 1) return -1;
  const std::string name = kind == kPipeWire ? "pipewire" : "pulseaudio";
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = 0;
    if (!(std::istringstream(entry.path().filename().string()) >> pid)) continue;
    const auto stat = procStat(pid);
    if (!stat || stat->name != name) continue;
    for (pid_t up = pid; up > 1;) {
      if (up == root) return pid;
      const auto above = procStat(up);
      if (!above) break;
      up = above->parent;
    }
  }
  return -1;
}

// The server stopped from construction to destruction (or resume()).
class StoppedServer {
 public:
  explicit StoppedServer(pid_t pid) : pid_(pid) {
    ::kill(pid_, SIGSTOP);
    stopped_ = pollUntil([&] {
      const auto stat = procStat(pid_);
      return stat && stat->state == 'T';
    });
  }
  ~StoppedServer() { resume(); }
  StoppedServer(const StoppedServer&) = delete;
  StoppedServer& operator=(const StoppedServer&) = delete;

  bool stopped() const { return stopped_; }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

class ServerStall : public OnOwnServer {
 protected:
  void SetUp() override {
    OnOwnServer::SetUp();
    if (HasFatalFailure()) return;
    serverPid = serverProcess(kind, runtimeFolder.path());
    ASSERT_GT(serverPid, 0);
  }

  // SIGTERM: "stopped" with that reason is the last frame, the socket ends and the
  // program exits with status 0, all within the protocol's bound. Returns "stopped".
  Event stopWithinBound(HelperRun& run) {
    const auto signalled = Clock::now();
    run.child().signal(SIGTERM);
    std::optional<Event> stopped;
    for (auto event = run.nextEvent(); event; event = run.nextEvent()) {
      EXPECT_FALSE(stopped) << "after stopped: " << *event;
      stopped = event;
    }
    const double ended = secondsSince(signalled);
    EXPECT_LE(ended, kStopBoundSeconds);
    const ProcessResult exit = run.child().wait();
    EXPECT_EQ(exit.exitStatus, 0) << exit.err;
    if (!stopped) {
      ADD_FAILURE() << "no stopped";
      return Event();
    }
    EXPECT_EQ(stopped->value("event", ""), "stopped");
    EXPECT_EQ(stopped->value("reason", ""), "SIGTERM");
    return *stopped;
  }

  pid_t serverPid = -1;
};

// detect scans while the server hangs; capture tears down while it does. Either way the
// main queue answers the signal.
TEST_P(ServerStall, AStopEndsWithinItsBoundWhileTheServerIsStopped) {
  for (const std::string mode : {"detect", "capture"}) {
    SCOPED_TRACE(mode);
    auto zoom = play("zoom", 440);
    HelperRun run(mode, {"--bundles", "zoom", "--interval", "0.2"}, server());
    ASSERT_TRUE(run.ready());
    if (mode == "detect") {
      EXPECT_EQ(run.nextEvent(), processesEvent({playingEntry(zoom->pid(), "zoom")}));
    } else {
      EXPECT_EQ(run.nextEvent(), startedEvent("process", {zoom->pid()}));
      ASSERT_TRUE(run.hearTone(440, kAmplitude, kEventTimeout));
    }

    StoppedServer stall(serverPid);
    ASSERT_TRUE(stall.stopped());
    if (kind == kPulseAudio && mode == "detect") {
      // A scan gave up on the server; the next one waits for it again.
      const auto failed = run.nextEvent();
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->value("event", ""), "error") << *failed;
      EXPECT_EQ(failed->value("stage", ""), "process_list") << *failed;
    }
    const Event stopped = stopWithinBound(run);
    if (mode == "capture") {
      // The teardown waits for a server that does not answer: {"timed_out": true}, or the
      // record of calls that gave up first (two deadlines of 2 s race there).
      const Event cleanup = stopped.value("cleanup", Event());
      const Event timedOut{{"timed_out", true}};
      EXPECT_TRUE(cleanup == timedOut || cleanup.contains("tap_removed")) << stopped;
    }
    stall.resume();
    zoom->quit();
  }
}

// After a stall the server makes up for the cycles it missed at once; from then on the
// parent gets no more audio than the time since can hold, the rest is counted as dropped,
// and the capture continues at its level.
TEST_P(ServerStall, ACaptureStaysInStepWithTheClockThroughAStall) {
  // PulseAudio makes up for a whole stall. PipeWire mostly makes up for one of 10 s with
  // some seconds at once (not always: a slow build's run may see none), for one of a few
  // seconds seldom, and for one of 2 s not at all.
  const auto stallLength = std::chrono::seconds(kind == kPulseAudio ? 2 : 10);
  auto zoom = play("zoom", 440);
  HelperRun run("capture", {"--bundles", "zoom"}, server());
  ASSERT_TRUE(run.ready());
  EXPECT_EQ(run.nextEvent(), startedEvent("process", {zoom->pid()}));
  ASSERT_TRUE(run.hearTone(440, kAmplitude, kEventTimeout));
  const auto toneAt = Clock::now();
  const size_t heardAtTone = run.audio().size();

  size_t heardBeforeResume = 0;
  Clock::time_point resumed;
  {
    StoppedServer stall(serverPid);
    ASSERT_TRUE(stall.stopped());
    EXPECT_TRUE(run.hearFor(stallLength));  // the stall itself, reading what still comes
    heardBeforeResume = run.audio().size();
    resumed = Clock::now();
  }
  ASSERT_TRUE(run.hearTone(440, kAmplitude, kEventTimeout));
  ASSERT_TRUE(run.hear(1.0));
  // One timeline from the start: silence while the server stood still, and never more
  // audio than the time that went by allows.
  EXPECT_LE(static_cast<double>(run.audio().size() - heardAtTone) / kAudioRate,
            secondsSince(toneAt) + kAheadSeconds);
  EXPECT_GT(static_cast<double>(heardBeforeResume - heardAtTone) / kAudioRate,
            secondsSince(toneAt) - secondsSince(resumed) - 1.0);
  EXPECT_TRUE(run.waitingEvents().empty());

  const Event stopped = stopWithinBound(run);
  EXPECT_EQ(stopped.value("cleanup", Event()), cleanCleanup());
  if (kind == kPulseAudio) {
    EXPECT_GT(stopped.value("dropped_audio_bytes", int64_t{0}), 0) << stopped;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerStall, kBothServers, serverTestName);

}  // namespace
}  // namespace vaskerel::testing
