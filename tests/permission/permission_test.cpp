#include "permission/permission.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/own_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace vaskerel::permission {
namespace {

// Answers access() as told and counts the calls; nothing else may be asked of it.
class FixedAccess final : public AudioSystem {
 public:
  explicit FixedAccess(Access access) : access_(access) {}

  AudioExpected<std::vector<ServerProcess>> processes() override {
    ++otherCalls;
    return AudioError{kAudioFailed};
  }
  AudioExpected<std::unique_ptr<AudioCapture>> openCapture(const CaptureTarget&) override {
    ++otherCalls;
    return AudioError{kAudioFailed};
  }
  AudioExpected<std::unique_ptr<AudioMicrophone>> openMicrophone(const std::string&,
                                                                 std::function<void()>) override {
    ++otherCalls;
    return AudioError{kAudioFailed};
  }
  void setProcessNotice(std::function<void()>) override { ++otherCalls; }
  Access access() override {
    ++accessCalls;
    return access_;
  }

  int accessCalls = 0;
  int otherCalls = 0;

 private:
  Access access_;
};

TEST(PermissionLine, ReportsTheAudioServersAnswer) {
  const struct {
    AudioSystem::Access access;
    const char* state;
  } cases[] = {
      {AudioSystem::Access::kGranted, "granted"},
      {AudioSystem::Access::kDenied, "denied"},
      {AudioSystem::Access::kUnreachable, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    FixedAccess audio(c.access);
    EXPECT_EQ(jsonLine(permissionLine(audio)),
              R"({"asked":false,"pid":)" + std::to_string(ownPID()) +
                  R"(,"protocol":1,"system_audio":")" + c.state + "\"}");
    EXPECT_EQ(audio.accessCalls, 1);
    EXPECT_EQ(audio.otherCalls, 0);  // it neither lists clients nor opens a capture
  }
}

// The program with no audio server to reach: its own empty runtime folder, never the
// user's server. --request and --timeout are accepted and change nothing.
TEST(PermissionMode, ProgramWithoutAServerPrintsUnknown) {
  testing::TempDir runtime;
  testing::TempDir home;
  const std::string folder = runtime.path().string();
  const std::vector<std::string> isolated{"XDG_RUNTIME_DIR=" + folder,
                                          "PIPEWIRE_RUNTIME_DIR=" + folder,
                                          "PIPEWIRE_REMOTE",
                                          "PULSE_CLIENTCONFIG=" + folder + "/c.conf",
                                          "HOME=" + home.path().string(),
                                          "XDG_CONFIG_HOME",
                                          "PULSE_COOKIE",
                                          "PULSE_RUNTIME_PATH"};
  // Named, and found the way libpulse looks when nothing names one: in the runtime folder.
  for (const std::string& server :
       {"PULSE_SERVER=unix:" + folder + "/pulse/native", std::string("PULSE_SERVER")}) {
    auto environment = isolated;
    environment.push_back(server);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"permission"}, {"permission", "--request", "--timeout", "1", "--socket", "/x"}}) {
      auto result = testing::runHelper(args, environment);
      EXPECT_EQ(result.exitStatus, 0);
      EXPECT_EQ(result.err, "");
      ASSERT_FALSE(result.out.empty());
      EXPECT_EQ(result.out.back(), '\n');
      Event line = Event::parse(result.out);
      ASSERT_TRUE(line.contains("pid") && line["pid"].is_number_integer()) << result.out;
      EXPECT_GT(line["pid"].get<int64_t>(), 0);
      line.erase("pid");
      EXPECT_EQ(line, (Event{{"asked", false}, {"protocol", 1}, {"system_audio", "unknown"}}));
      // Asking leaves the user's runtime folder as it was.
      EXPECT_TRUE(std::filesystem::is_empty(runtime.path())) << server;
    }
  }
}

}  // namespace
}  // namespace vaskerel::permission
