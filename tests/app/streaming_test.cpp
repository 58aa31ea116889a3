// The streaming modes of the real program against a listening test parent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "support/helper_process.h"

namespace vaskerel {
namespace {

using testing::HelperProcess;

std::string logPrefix(pid_t pid) {
  return "[vaskerel-audio " + std::to_string(pid) + "] ";
}

TEST(Streaming, ReadyIsTheFirstFrame) {
  const struct {
    std::vector<std::string> extra;
    Event bundles;
    std::string logged;
  } cases[] = {
      {{},
       {"com.microsoft.teams2", "com.microsoft.teams", "us.zoom.xos", "cisco-systems.spark",
        "com.cisco.webexmeetingsapp"},
       R"(["com.microsoft.teams2", "com.microsoft.teams", "us.zoom.xos", "cisco-systems.spark", "com.cisco.webexmeetingsapp"])"},
      {{"--bundles", " Zoom ,,Teams-For-Linux"},
       {"zoom", "teams-for-linux"},
       R"(["zoom", "teams-for-linux"])"},
      {{"--bundles", ""}, Event::array(), "[]"},
  };
  for (const auto& c : cases) {
    for (const std::string mode : {"detect", "capture"}) {
      HelperProcess helper(mode, c.extra);
      ASSERT_GE(helper.socket(), 0);
      auto first = testing::readFrame(helper.socket());
      ASSERT_TRUE(first);
      ASSERT_TRUE(first->isJSON());
      EXPECT_EQ(first->json(), (Event{{"event", "ready"},
                                      {"mode", mode},
                                      {"pid", helper.child().pid()},
                                      {"protocol", 1},
                                      {"bundles", c.bundles}}));
      const std::string line = logPrefix(helper.child().pid()) + mode + " mode, bundles " +
                               c.logged + ", socket " + helper.parent().socketPath() + "\n";
      EXPECT_TRUE(helper.child().waitForStderr(line));
    }
  }
}

TEST(Streaming, TerminationSignalsStopWithTheirName) {
  const std::pair<int, std::string> signals[] = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [number, name] : signals) {
    HelperProcess helper("detect");
    // The first scan (which fails: no audio system) runs on the main thread and may take
    // a while on a slow machine; after its report the helper waits in its main loop.
    ASSERT_TRUE(testing::readUntilEvent(helper.socket(), "error"));
    helper.child().signal(number);
    auto stopped = testing::readUntilEvent(helper.socket(), "stopped");
    ASSERT_TRUE(stopped) << name << "; the helper wrote:\n"
                         << helper.child().wait(std::chrono::seconds(1)).err;
    EXPECT_EQ(*stopped, (Event{{"event", "stopped"}, {"reason", name}}));
    // Nothing follows "stopped": the helper closes the socket.
    EXPECT_FALSE(testing::readFrame(helper.socket()));
    auto result = helper.child().wait();
    EXPECT_EQ(result.exitStatus, 0) << name;
    EXPECT_NE(result.err.find(logPrefix(helper.child().pid()) + "stopping: " + name + "\n"),
              std::string::npos);
  }
}

// A signal that comes as soon as the parent has accepted the connection still ends the run
// with "ready" and then "stopped", never as the signal's default.
TEST(Streaming, ASignalRightAfterTheConnectionStopsCleanly) {
  HelperProcess helper("detect");
  helper.child().signal(SIGTERM);
  auto stopped = testing::readUntilEvent(helper.socket(), "stopped");
  ASSERT_TRUE(stopped) << "the helper wrote:\n" << helper.child().wait(std::chrono::seconds(1)).err;
  EXPECT_EQ((*stopped)["reason"], "SIGTERM");
  EXPECT_EQ(helper.child().wait().exitStatus, 0);
}

// What the parent reads while no audio server runs: each server tried, and what it said.
void expectNoServerError(const Event& event) {
  EXPECT_EQ(event.value("event", ""), "error") << event;
  EXPECT_EQ(event.value("stage", ""), "process_list") << event;
  EXPECT_EQ(event.value("status", 0), 1937010544) << event;
  const std::string message = event.value("message", "");
  EXPECT_EQ(message.rfind("no audio server answers: tried PipeWire (", 0), 0u) << message;
  EXPECT_NE(message.find(") and PulseAudio ("), std::string::npos) << message;
  EXPECT_EQ(message.back(), ')') << message;
}

// Without an audio system, detect reports the failure once and keeps running.
TEST(Streaming, DetectWithoutAudioSystemReportsOnceAndRuns) {
  HelperProcess helper("detect", {"--interval", "0.1"});
  ASSERT_TRUE(testing::readUntilEvent(helper.socket(), "ready"));
  auto error = testing::readFrame(helper.socket());
  ASSERT_TRUE(error);
  expectNoServerError(error->json());
  // Later scans fail the same way and send nothing; the next frame is the stop.
  helper.child().signal(SIGTERM);
  auto next = testing::readFrame(helper.socket());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->json()["event"], "stopped");
  EXPECT_EQ(helper.child().wait().exitStatus, 0);
}

// Without an audio system, capture cannot start: the error, then "stopped", then exit 1.
TEST(Streaming, CaptureWithoutAudioSystemFailsFatally) {
  HelperProcess helper("capture");
  ASSERT_TRUE(testing::readUntilEvent(helper.socket(), "ready"));
  auto first = testing::readFrame(helper.socket());
  ASSERT_TRUE(first);
  expectNoServerError(first->json());
  const Event error = first->json();
  auto second = testing::readFrame(helper.socket());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->json(), (Event{{"event", "stopped"}, {"reason", "error"}}));
  auto result = helper.child().wait();
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.err.find(logPrefix(helper.child().pid()) + "fatal: " + jsonLine(error) + "\n"),
            std::string::npos);
  EXPECT_NE(result.err.find("stopping: error\n"), std::string::npos);
}

TEST(Streaming, ParentClosingEndsTheHelper) {
  HelperProcess helper("detect");
  // After its one error report the helper writes nothing more, so only the watcher can
  // notice the close (a write into the closed socket would end it too, with another reason).
  ASSERT_TRUE(testing::readUntilEvent(helper.socket(), "error"));
  helper.parent().closeConnection();
  auto result = helper.child().wait();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NE(result.err.find("stopping: peer_closed\n"), std::string::npos);
}

TEST(Streaming, StrayDataFromTheParentIsIgnored) {
  HelperProcess helper("detect");
  ASSERT_TRUE(testing::readUntilEvent(helper.socket(), "ready"));
  const std::string junk(10000, 'z');
  ASSERT_EQ(::write(helper.socket(), junk.data(), junk.size()), 10000);
  helper.child().signal(SIGTERM);
  auto stopped = testing::readUntilEvent(helper.socket(), "stopped");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["reason"], "SIGTERM");
  EXPECT_EQ(helper.child().wait().exitStatus, 0);
}

// A connection error is one line on standard error, exit status 2, and nothing else.
TEST(Streaming, ConnectionErrors) {
  testing::TestParent parent;
  const std::string missing = parent.folder() + "/missing.sock";
  const std::string tooLong = "/" + std::string(103, 's');
  const struct {
    std::string path;
    std::string line;
  } cases[] = {
      {missing, R"({"event":"error","message":"connect()" + missing +
                    R"(): No such file or directory","stage":"socket","status":2})"},
      {tooLong,
       "{\"event\":\"error\",\"message\":\"socket path must be 1\xE2\x80\xA6"
       "103 bytes, got 104\","
       "\"stage\":\"socket\",\"status\":0}"},
      {"",
       "{\"event\":\"error\",\"message\":\"socket path must be 1\xE2\x80\xA6"
       "103 bytes, got 0\","
       "\"stage\":\"socket\",\"status\":0}"},
  };
  for (const auto& c : cases) {
    for (const std::string mode : {"detect", "capture"}) {
      auto result = testing::runHelper({mode, "--socket", c.path});
      EXPECT_EQ(result.exitStatus, 2);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, c.line + "\n");
    }
  }
}

TEST(Streaming, ParentOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  testing::TestParent parent;
  const std::string path = parent.folder() + "/other.sock";
  testing::ChildProcess listener({UID_LISTENER_BINARY, "65534", path});
  ASSERT_TRUE(listener.waitForStderr("listening"));
  auto result = testing::runHelper({"capture", "--socket", path});
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, R"({"event":"error","message":"connect()" + path +
                            R"(): peer is owned by uid 65534, not 0","stage":"socket","status":13})"
                            "\n");
}

}  // namespace
}  // namespace vaskerel
