// The application object in this process, on a socket pair, with an exit that returns.
#include "app/helper_app.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/frames.h"
#include "support/sim_audio_system.h"
#include "support/stderr_capture.h"

namespace vaskerel {
namespace {

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    helperEnd_ = fds[0];
    parentEnd_ = fds[1];
    app_ = HelperApp::make({sim_, sim_.processInfo(), main_, [this](int code) {
                              exitCodes_.push_back(code);
                              main_.stop();
                            }});
  }
  void TearDown() override {
    app_.reset();
    ::close(parentEnd_);
  }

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
  int helperEnd_ = -1;  // owned by the app once streaming starts
  int parentEnd_ = -1;
};

TEST_F(AppFixture, SecondShutdownReturnsAtOnce) {
  testing::StderrCapture log;
  app_->startStreaming(options("detect"), helperEnd_);
  main_.async([&] {
    app_->shutdown("first", true, 3);
    app_->shutdown("second", true, 4);
  });
  main_.run();
  EXPECT_EQ(exitCodes_, std::vector<int>{3});
  ASSERT_TRUE(testing::readUntilEvent(parentEnd_, "ready"));
  auto stopped = testing::readFrame(parentEnd_);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->json(), (Event{{"event", "stopped"}, {"reason", "first"}}));
  EXPECT_FALSE(testing::readFrame(parentEnd_));  // the socket was closed
  const std::string text = log.text();
  EXPECT_NE(text.find("stopping: first\n"), std::string::npos);
  EXPECT_EQ(text.find("stopping: second"), std::string::npos);
}

TEST_F(AppFixture, NoStoppedEventWithoutPeer) {
  app_->startStreaming(options("capture"), helperEnd_);
  main_.async([&] { app_->shutdown("peer_closed", false, 0); });
  main_.run();
  EXPECT_EQ(exitCodes_, std::vector<int>{0});
  // Without a flush even "ready" may have been skipped; "stopped" is never written.
  EXPECT_FALSE(testing::readUntilEvent(parentEnd_, "stopped"));
}

// detect from start to stop, on the simulated audio system.
TEST_F(AppFixture, DetectReportsChangesUntilStopped) {
  const AudioObjectID zoom = sim_.addProcess(
      {.pid = 42, .bundleID = "us.zoom.xos", .output = true, .executablePath = "/opt/zoom/zoom"});
  Options detect = options("detect");
  detect.interval = 0.1;
  app_->startStreaming(detect, helperEnd_);
  std::thread parent([&] {
    EXPECT_TRUE(testing::readUntilEvent(parentEnd_, "ready"));
    auto first = testing::readFrame(parentEnd_);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->json(), (Event{{"event", "processes"},
                                    {"active",
                                     {{{"bundle", "us.zoom.xos"},
                                       {"pid", 42},
                                       {"name", "zoom"},
                                       {"input", false},
                                       {"output", true}}}}}));
    sim_.setRunning(zoom, false, false);
    auto second = testing::readFrame(parentEnd_);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->json(), (Event{{"event", "processes"}, {"active", Event::array()}}));
    main_.async([&] { app_->shutdown("SIGTERM", true, 0); });
    auto last = testing::readFrame(parentEnd_);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->json(), (Event{{"event", "stopped"}, {"reason", "SIGTERM"}}));
  });
  main_.run();
  parent.join();
  EXPECT_EQ(exitCodes_, std::vector<int>{0});
}

}  // namespace
}  // namespace vaskerel
