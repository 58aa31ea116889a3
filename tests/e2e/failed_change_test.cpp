// A capture that runs continues through what fails around it: a session manager that
// goes away before a change of the captured applications, more applications than one
// capture takes, and a server that takes no more clients. Each runs on an instance of the test's
// own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "e2e/helper_run.h"
#include "platform/unique_fd.h"
#include "support/poll.h"

namespace vaskerel::testing {
namespace {

using platform::UniqueFd;

constexpr int kFull = 1718971500;  // 'full'

bool gone(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  return !(status >> pidText >> name >> state) || state == "Z";
}

class OwnPipeWire : public OnOwnServer {};

// Without a session manager an application's stream gets no ports, yet a capture's own
// streams have theirs: the capture takes in an application that joins, as soon as it
// comes, and goes on hearing the first one throughout.
TEST_P(OwnPipeWire, ACaptureTakesInAnApplicationWithoutSessionManager) {
  auto zoom = play("zoom", 1000);
  HelperRun run("capture", {"--bundles", "zoom,zoom2"}, server());
  ASSERT_TRUE(run.ready());
  EXPECT_EQ(run.nextEvent(), startedEvent("process", {zoom->pid()}));
  ASSERT_TRUE(run.hearTone(1000, kAmplitude, kEventTimeout));

  pid_t wireplumber = -1;
  std::ifstream(runtimeFolder.path() / "wireplumber.pid") >> wireplumber;
  ASSERT_GT(wireplumber, 0);
  ASSERT_EQ(::kill(wireplumber, SIGTERM), 0);
  ASSERT_TRUE(pollUntil([&] { return gone(wireplumber); }, kEventTimeout));

  FakeMeetingApp second(folder.path(), "zoom2", 700, kAmplitude, runtime);
  std::vector<pid_t> both{zoom->pid(), second.pid()};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(run.nextEvent(kRebuildTimeout), startedEvent("process", both, "process_change"));
  EXPECT_TRUE(run.hearTone(1000, kAmplitude, kRebuildTimeout));
  // Past the next watch, which finds nothing new.
  EXPECT_TRUE(run.hear(6.0, kRebuildTimeout));
  EXPECT_TRUE(run.hearTone(1000, kAmplitude, kRebuildTimeout));
  EXPECT_TRUE(run.waitingEvents().empty());
  run.stopWithSIGTERM(cleanCleanup());
}

// More matching applications than a capture takes (64 on PipeWire): the capture runs with
// the ones that came first and reports the others, at set-up and when more come.
TEST_P(OwnPipeWire, ApplicationsBeyondTheLimitAreLeftOut) {
  constexpr size_t kLimit = 64;
  constexpr size_t kApps = kLimit + 2;
  // Quiet: 64 of them are summed.
  const StereoTone tone{1000, 0.005, 0.005};
  const AppLaunch launch{.seconds = 60};
  std::vector<std::unique_ptr<FakeMeetingApp>> apps;
  std::string bundles = "app0";
  for (size_t i = 1; i <= kApps; ++i)
    bundles += ",app" + std::to_string(i);
  std::set<pid_t> all;
  for (size_t i = 0; i < kApps; ++i) {
    apps.push_back(std::make_unique<FakeMeetingApp>(folder.path(), "app" + std::to_string(i), tone,
                                                    runtime, launch));
    all.insert(apps.back()->pid());
  }
  ASSERT_TRUE(pollUntil(
      [&] {
        const auto now = graph();
        return std::all_of(apps.begin(), apps.end(), [&](const auto& app) {
          return isPlaying(now, nodesOfProcess(now, app->pid()));
        });
      },
      kRebuildTimeout));

  const auto leftOut = [](const std::vector<pid_t>& pids) {
    std::string list;
    for (const pid_t pid : pids)
      list += (list.empty() ? "" : ", ") + std::to_string(pid);
    return Event{
        {"event", "error"},
        {"stage", "tap_create"},
        {"status", kFull},
        {"message", "a capture takes at most 64 clients; left out: processes [" + list + "]"}};
  };
  HelperRun run("capture", {"--bundles", bundles}, server());
  ASSERT_TRUE(run.ready());
  // Setting up 64 streams may take over 3 s on a loaded machine, and says so first.
  const auto nextStarted = [&run] {
    auto event = run.nextEvent(kRebuildTimeout);
    if (event && event->value("event", "") == "waiting") event = run.nextEvent(kRebuildTimeout);
    return event;
  };
  const auto started = nextStarted();
  ASSERT_TRUE(started);
  ASSERT_EQ(started->value("event", ""), "started") << *started;
  const auto captured = started->at("processes").get<std::vector<pid_t>>();
  ASSERT_EQ(captured.size(), kLimit);
  std::vector<pid_t> rest;
  std::set_difference(all.begin(), all.end(), captured.begin(), captured.end(),
                      std::back_inserter(rest));
  ASSERT_EQ(rest.size(), kApps - kLimit);
  EXPECT_EQ(run.nextEvent(), leftOut(rest));
  ASSERT_TRUE(run.hear(1.0));

  // One more: the newest is left out.
  apps.push_back(play("app" + std::to_string(kApps), tone));
  EXPECT_EQ(run.nextEvent(kRebuildTimeout), leftOut({apps.back()->pid()}));

  // A place comes free: one of those left out before takes it.
  const auto quitting = std::find_if(
      apps.begin(), apps.end(), [&](const auto& app) { return app->pid() == captured.front(); });
  ASSERT_NE(quitting, apps.end());
  (*quitting)->quit();
  auto moved = nextStarted();
  // On a loaded machine the session manager may link the new set's 64 streams too late: the
  // change fails, is reported, and the next watch makes it.
  if (moved && moved->value("event", "") == "error" &&
      moved->value("message", "").find("no session manager linked") != std::string::npos) {
    moved = nextStarted();
  }
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->value("restart", ""), "process_change") << *moved;
  auto now = moved->at("processes").get<std::vector<pid_t>>();
  ASSERT_EQ(now.size(), kLimit);
  std::vector<pid_t> joined;
  std::set_difference(now.begin(), now.end(), captured.begin(), captured.end(),
                      std::back_inserter(joined));
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_TRUE(std::find(rest.begin(), rest.end(), joined[0]) != rest.end());
  EXPECT_TRUE(run.hear(1.0));
  run.stopWithSIGTERM(cleanCleanup());
}

INSTANTIATE_TEST_SUITE_P(Servers, OwnPipeWire, ::testing::Values(kPipeWire), serverTestName);

// A captured process that makes a second client (as a program that reconnects) changes
// nothing that the parent sees: no "started".
class SameProcesses : public OnEachServer {};

TEST_P(SameProcesses, ASecondClientOfACapturedProcessSaysNothing) {
  const auto program = folder.path() / "zoom";
  std::filesystem::copy_file(VASKEREL_PULSE_TONE_CLIENT, program,
                             std::filesystem::copy_options::overwrite_existing);
  ChildProcess zoom(clientCommand({program.string(), "1000"}, runtime));
  ASSERT_TRUE(pollUntil(
      [&] {
        if (kind == kPulseAudio) return playsOnPulseAudio(runtime, "zoom", zoom.pid());
        const auto now = graph();
        return isPlaying(now, nodesOfProcess(now, zoom.pid()));
      },
      kEventTimeout));
  HelperRun run("capture", {"--bundles", "zoom"}, server());
  ASSERT_TRUE(run.ready());
  EXPECT_EQ(run.nextEvent(), startedEvent("process", {zoom.pid()}));
  ASSERT_TRUE(run.hearTone(1000, kAmplitude, kEventTimeout));

  ::kill(zoom.pid(), SIGUSR2);
  ASSERT_TRUE(run.child().waitForStderr("capture continues unchanged", kRebuildTimeout));
  EXPECT_TRUE(run.hearTone(1000, kAmplitude, kEventTimeout));
  EXPECT_TRUE(run.waitingEvents().empty());
  run.stopWithSIGTERM(cleanCleanup());
}

INSTANTIATE_TEST_SUITE_P(Servers, SameProcesses, kBothServers, serverTestName);

// A connection that never says a word: the server counts it as a client.
UniqueFd connectionTo(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return fd;
}

class OwnPulseAudio : public OnOwnServer {};

// A PulseAudio that has as many clients as it takes (64) refuses us with a status of its
// own, not the one for no server; detect continues and finds it once a place is free.
TEST_P(OwnPulseAudio, AFullServerIsToldFromNoServer) {
  const Event full{
      {"event", "error"},
      {"stage", "process_list"},
      {"status", kFull},
      {"message", "cannot list the audio server's clients: PulseAudio: unix:" + runtime +
                      "/pulse/native: the server closed the connection at once (too many "
                      "clients?)"}};
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(connectionTo(runtime + "/pulse/native"));
    ASSERT_TRUE(clients.back());
  }

  HelperRun capture("capture", {"--bundles", "zoom"}, server());
  ASSERT_TRUE(capture.ready());
  EXPECT_EQ(capture.nextEvent(), full);
  EXPECT_EQ(capture.nextEvent(), (Event{{"event", "stopped"}, {"reason", "error"}}));
  EXPECT_EQ(capture.child().wait().exitStatus, 1);

  HelperRun detect("detect", {"--bundles", "zoom", "--interval", "0.2"}, server());
  ASSERT_TRUE(detect.ready());
  EXPECT_EQ(detect.nextEvent(), full);
  clients.pop_back();
  EXPECT_EQ(detect.nextEvent(), processesEvent(Event::array()));
  detect.stopWithSIGTERM(std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Servers, OwnPulseAudio, ::testing::Values(kPulseAudio), serverTestName);

}  // namespace
}  // namespace vaskerel::testing
