// The application object in this process, on a socket pair, with an exit that returns.
#include "app/helper_app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/frames.h"
#include "support/poll.h"
#include "support/sim_audio_system.h"
#include "support/socket_pair.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace vaskerel {
namespace {

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = HelperApp::make({sim_, sim_.processInfo(), main_, [this](int code) {
                              exitCodes_.push_back(code);
                              main_.stop();
                            }});
  }
  void TearDown() override { app_.reset(); }

  Options options(const std::string& mode) {
    Options o;
    o.mode = mode;
    o.socketPath = "/test/socket";
    return o;
  }

  testing::SimAudioSystem sim_;
  platform::MainQueue main_;
  std::shared_ptr<HelperApp> app_;
  std::vector<int> exitCodes_;
  testing::SocketPair pair_;
};

TEST_F(AppFixture, SecondShutdownReturnsAtOnce) {
  testing::StderrCapture log;
  app_->startStreaming(options("detect"), platform::UniqueFd(pair_.releaseHelper()));
  main_.async([&] {
    app_->shutdown("first", true, 3);
    app_->shutdown("second", true, 4);
  });
  main_.run();
  EXPECT_EQ(exitCodes_, std::vector<int>{3});
  ASSERT_TRUE(testing::readUntilEvent(pair_.parent(), "ready"));
  auto stopped = testing::readFrame(pair_.parent());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->json(), (Event{{"event", "stopped"}, {"reason", "first"}}));
  EXPECT_FALSE(testing::readFrame(pair_.parent()));  // the socket was closed
  const std::string text = log.text();
  EXPECT_NE(text.find("stopping: first\n"), std::string::npos);
  EXPECT_EQ(text.find("stopping: second"), std::string::npos);
}

TEST_F(AppFixture, NoStoppedEventWithoutPeer) {
  app_->startStreaming(options("capture"), platform::UniqueFd(pair_.releaseHelper()));
  main_.async([&] { app_->shutdown("peer_closed", false, 0); });
  main_.run();
  EXPECT_EQ(exitCodes_, std::vector<int>{0});
  // Without a flush even "ready" may have been skipped; "stopped" is never written.
  EXPECT_FALSE(testing::readUntilEvent(pair_.parent(), "stopped"));
}

// detect from start to stop, on the simulated audio system.
TEST_F(AppFixture, DetectReportsChangesUntilStopped) {
  const uint64_t zoom = sim_.addProcess(
      {.pid = 42, .appId = "us.zoom.xos", .output = true, .executablePath = "/opt/zoom/zoom"});
  Options detect = options("detect");
  detect.interval = 0.1;
  app_->startStreaming(detect, platform::UniqueFd(pair_.releaseHelper()));
  std::thread parent([&] {
    EXPECT_TRUE(testing::readUntilEvent(pair_.parent(), "ready"));
    auto first = testing::readFrame(pair_.parent());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->json(), (Event{{"event", "processes"},
                                    {"active",
                                     {{{"bundle", "us.zoom.xos"},
                                       {"pid", 42},
                                       {"name", "zoom"},
                                       {"input", false},
                                       {"output", true}}}}}));
    sim_.setRunning(zoom, false, false);
    auto second = testing::readFrame(pair_.parent());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->json(), (Event{{"event", "processes"}, {"active", Event::array()}}));
    main_.async([&] { app_->shutdown("SIGTERM", true, 0); });
    auto last = testing::readFrame(pair_.parent());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->json(), (Event{{"event", "stopped"}, {"reason", "SIGTERM"}}));
  });
  main_.run();
  parent.join();
  EXPECT_EQ(exitCodes_, std::vector<int>{0});
}

// Without a watch on the socket, a parent that goes away would never be noticed: the
// start fails as a connection does, before any frame.
TEST_F(AppFixture, SocketThatCannotBeWatchedEndsTheStart) {
  testing::StderrCapture log;
  testing::TempDir folder;
  const std::string path = (folder.path() / "plain").string();
  const int plain = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(plain, 0);
  EXPECT_FALSE(app_->startStreaming(options("capture"), platform::UniqueFd(plain)));
  EXPECT_EQ(exitCodes_, std::vector<int>{2});
  EXPECT_EQ(log.text(),
            R"({"event":"error","message":"cannot watch the socket: epoll_ctl(): Operation not )"
            R"(permitted","stage":"socket","status":1})"
            "\n");
  EXPECT_EQ(std::filesystem::file_size(path), 0u);  // no frame
  EXPECT_EQ(::fcntl(plain, F_GETFD), -1);           // closed
}

// An exception that a task lets out, on the main queue or any other, ends the run as a
// fatal error.
TEST(HelperApp, ExceptionInATaskIsAFatalError) {
  const struct {
    const char* queue;
    std::string message;
  } cases[] = {
      {"main", "exception in a task on queue main: boom"},
      {"test.other", "exception in a task on queue test.other: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queue);
    testing::StderrCapture log;
    testing::SimAudioSystem sim;
    platform::MainQueue main;
    platform::SerialQueue other("test.other");
    std::vector<int> exitCodes;
    testing::SocketPair pair;
    auto app = HelperApp::make({sim, sim.processInfo(), main, [&](int code) {
                                  exitCodes.push_back(code);
                                  main.stop();
                                }});
    Options detect;
    detect.mode = "detect";
    detect.socketPath = "/test/socket";
    detect.interval = 3600;
    ASSERT_TRUE(app->startStreaming(detect, platform::UniqueFd(pair.releaseHelper())));
    platform::Queue& throwing = std::string(c.queue) == "main"
                                    ? static_cast<platform::Queue&>(main)
                                    : static_cast<platform::Queue&>(other);
    throwing.async([] { throw std::runtime_error("boom"); });
    main.run();
    EXPECT_EQ(exitCodes, std::vector<int>{1});
    std::vector<Event> events;
    while (auto frame = testing::readFrame(pair.parent(), std::chrono::seconds(5)))
      events.push_back(frame->json());
    ASSERT_GE(events.size(), 2u);
    const Event error{
        {"event", "error"}, {"stage", "internal"}, {"status", 0}, {"message", c.message}};
    EXPECT_EQ(events[events.size() - 2], error);
    EXPECT_EQ(events.back(), (Event{{"event", "stopped"}, {"reason", "error"}}));
    EXPECT_NE(log.text().find("fatal: " + jsonLine(error) + "\n"), std::string::npos);
    app.reset();
  }
}

TEST(StoppedEvent, OptionalKeys) {
  const Event cleanup{{"tap_destroy_status", 0}, {"tap_removed", true}};
  const struct {
    std::optional<Event> cleanup;
    bool timedOut;
    int64_t dropped;
    Event expected;
  } cases[] = {
      {std::nullopt, false, 0, {{"event", "stopped"}, {"reason", "SIGINT"}}},
      {Event::object(), false, 0, {{"event", "stopped"}, {"reason", "SIGINT"}}},
      {cleanup, false, 0, {{"event", "stopped"}, {"reason", "SIGINT"}, {"cleanup", cleanup}}},
      {std::nullopt,
       true,
       0,
       {{"event", "stopped"}, {"reason", "SIGINT"}, {"cleanup", {{"timed_out", true}}}}},
      {std::nullopt,
       false,
       1,
       {{"event", "stopped"}, {"reason", "SIGINT"}, {"dropped_audio_bytes", 1}}},
      {cleanup,
       false,
       6400,
       {{"event", "stopped"},
        {"reason", "SIGINT"},
        {"cleanup", cleanup},
        {"dropped_audio_bytes", 6400}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stoppedEvent("SIGINT", c.cleanup, c.timedOut, c.dropped), c.expected);
  }
}

// capture from start to stop, on the simulated audio system.
TEST_F(AppFixture, CaptureStopsWithTheCleanupRecord) {
  sim_.addProcess({.pid = 42, .appId = "us.zoom.xos", .output = true});
  sim_.setIO({.framesPerCallback = 480,
              .content = testing::IOSine{{{1000.0, 0.5f}, {1000.0, 0.5f}}},
              .pacing = testing::IOPacing::kRealTime});
  app_->startStreaming(options("capture"), platform::UniqueFd(pair_.releaseHelper()));
  std::thread parent([&] {
    EXPECT_TRUE(testing::readUntilEvent(pair_.parent(), "started"));
    size_t audio = 0;
    while (audio < 3) {
      auto frame = testing::readFrame(pair_.parent());
      ASSERT_TRUE(frame);
      audio += frame->isAudio();
    }
    main_.async([&] { app_->shutdown("SIGTERM", true, 0); });
    auto stopped = testing::readUntilEvent(pair_.parent(), "stopped");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, (Event{{"event", "stopped"},
                               {"reason", "SIGTERM"},
                               {"cleanup",
                                {{"ioproc_destroy_status", 0},
                                 {"aggregate_destroy_status", 0},
                                 {"aggregate_removed", true},
                                 {"tap_destroy_status", 0},
                                 {"tap_removed", true}}}}));
  });
  main_.run();
  parent.join();
  EXPECT_EQ(exitCodes_, std::vector<int>{0});
  EXPECT_EQ(sim_.openCaptures(), 0u);
}

TEST_F(AppFixture, CaptureFailureIsReportedThenStops) {
  testing::StderrCapture log;
  sim_.addProcess({.pid = 42, .appId = "us.zoom.xos", .output = true});
  sim_.fail({.operation = testing::Operation::kOpenCapture}, kAudioFailed);
  app_->startStreaming(options("capture"), platform::UniqueFd(pair_.releaseHelper()));
  main_.run();
  EXPECT_EQ(exitCodes_, std::vector<int>{1});
  const Event error{{"event", "error"},
                    {"stage", "tap_create"},
                    {"status", kAudioFailed},
                    {"message", "cannot open a capture stream: the audio server refused"}};
  std::vector<Event> events;
  while (auto frame = testing::readFrame(pair_.parent(), std::chrono::seconds(5))) {
    events.push_back(frame->json());
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["event"], "ready");
  EXPECT_EQ(events[1], error);
  EXPECT_EQ(events[2], (Event{{"event", "stopped"}, {"reason", "error"}}));
  const std::string text = log.text();
  EXPECT_NE(text.find("fatal: " + jsonLine(error) + "\n"), std::string::npos);
  EXPECT_NE(text.find("stopping: error\n"), std::string::npos);
}

// A teardown stuck in the audio system does not hold up the exit.
TEST_F(AppFixture, CaptureTeardownThatDoesNotFinish) {
  testing::StderrCapture log;
  sim_.addProcess({.pid = 42, .appId = "us.zoom.xos", .output = true});
  const auto hold = sim_.hold({.operation = testing::Operation::kClose});
  app_->startStreaming(options("capture"), platform::UniqueFd(pair_.releaseHelper()));
  std::thread parent([&] {
    EXPECT_TRUE(testing::readUntilEvent(pair_.parent(), "started"));
    main_.async([&] { app_->shutdown("SIGHUP", true, 0); });
    auto stopped = testing::readUntilEvent(pair_.parent(), "stopped");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(
        *stopped,
        (Event{{"event", "stopped"}, {"reason", "SIGHUP"}, {"cleanup", {{"timed_out", true}}}}));
  });
  main_.run();
  parent.join();
  EXPECT_EQ(exitCodes_, std::vector<int>{0});
  EXPECT_NE(
      log.text().find("teardown did not finish within 2 s (a call to the audio server is still "
                      "blocked); the server removes the capture stream when this process "
                      "exits\n"),
      std::string::npos);
  // Released, the teardown continues with the simulation: it must end before the fixture does.
  sim_.release(hold);
  EXPECT_TRUE(
      testing::pollUntil([&] { return log.text().find("teardown: ") != std::string::npos; }));
}

}  // namespace
}  // namespace vaskerel
