// The application object in this process, on a socket pair, with an exit that returns.
#include "app/helper_app.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "audio_objects/unavailable_audio_hardware.h"
#include "support/frames.h"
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
    app_ = HelperApp::make({audio_, main_, [this](int code) {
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

  UnavailableAudioHardware audio_;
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

}  // namespace
}  // namespace vaskerel
