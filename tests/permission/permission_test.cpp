#include "permission/permission.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/own_process.h"
#include "support/subprocess.h"

namespace vaskerel::permission {
namespace {

enum Answer { kAtOnce = 0, kFromAnotherThread = 1, kNever = 2 };

// The fake service, loaded once; the code under test dlopens the same path and so
// gets the same handle.
class FakeService : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = ::dlopen(FAKE_TCC_PATH, RTLD_NOW);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
    script_ = reinterpret_cast<void (*)(int, int, bool, int)>(::dlsym(handle_, "fake_tcc_script"));
    requests_ = reinterpret_cast<int (*)()>(::dlsym(handle_, "fake_tcc_requests"));
    answerPending_ = reinterpret_cast<bool (*)(bool)>(::dlsym(handle_, "fake_tcc_answer_pending"));
    join_ = reinterpret_cast<void (*)()>(::dlsym(handle_, "fake_tcc_join"));
    ASSERT_TRUE(script_ && requests_ && answerPending_ && join_);
  }
  void TearDown() override {
    join_();
    answerPending_(false);  // a request left unanswered frees its answer box now
  }

  static std::string line(const std::string& state, bool asked) {
    return R"({"asked":)" + std::string(asked ? "true" : "false") + R"(,"pid":)" +
           std::to_string(ownPID()) + R"(,"protocol":1,"system_audio":")" + state + "\"}";
  }

  void* handle_ = nullptr;
  void (*script_)(int preflight, int answer, bool grant, int preflightAfter) = nullptr;
  int (*requests_)() = nullptr;
  bool (*answerPending_)(bool) = nullptr;
  void (*join_)() = nullptr;
};

TEST_F(FakeService, PreflightAnswersWithoutRequest) {
  const struct {
    int preflight;
    const char* state;
  } cases[] = {
      {0, "granted"}, {1, "denied"}, {2, "not_asked"}, {-1, "not_asked"}, {7, "not_asked"}};
  for (const auto& c : cases) {
    script_(c.preflight, kAtOnce, true, 0);
    EXPECT_EQ(systemAudioState(FAKE_TCC_PATH), c.state);
    EXPECT_EQ(jsonLine(permissionLine(false, 5, FAKE_TCC_PATH)), line(c.state, false));
    EXPECT_EQ(requests_(), 0);
  }
}

TEST_F(FakeService, RequestOnlyWhenNotAsked) {
  for (int preflight : {0, 1}) {
    script_(preflight, kAtOnce, true, 0);
    const Event result = permissionLine(true, 5, FAKE_TCC_PATH);
    EXPECT_EQ(result["asked"], false);
    EXPECT_EQ(requests_(), 0);
  }
}

// The line reports what the service says after the answer, not the answer itself.
TEST_F(FakeService, RequestAnsweredReportsStateAfterwards) {
  const struct {
    Answer how;
    bool grant;
    int preflightAfter;
    const char* state;
  } cases[] = {
      {kAtOnce, true, 0, "granted"},
      {kAtOnce, false, 1, "denied"},
      {kFromAnotherThread, true, 0, "granted"},
      {kFromAnotherThread, false, 1, "denied"},
      {kAtOnce, true, 2, "not_asked"},
  };
  for (const auto& c : cases) {
    script_(2, c.how, c.grant, c.preflightAfter);
    EXPECT_EQ(jsonLine(permissionLine(true, 60, FAKE_TCC_PATH)), line(c.state, true));
    EXPECT_EQ(requests_(), 1);
  }
}

TEST_F(FakeService, UnansweredRequestEndsAtTheDeadline) {
  script_(2, kNever, true, 2);
  const auto started = std::chrono::steady_clock::now();
  const Event result = permissionLine(true, 0.3, FAKE_TCC_PATH);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(jsonLine(result), line("not_asked", true));
  EXPECT_EQ(requests_(), 1);
  // A late answer after the wait has ended is harmless.
  EXPECT_TRUE(answerPending_(true));
}

TEST(MissingService, UnknownAndNoRequest) {
  EXPECT_EQ(systemAudioState("/nonexistent/TCC"), "unknown");
  EXPECT_EQ(systemAudioState(kTCCFrameworkPath), "unknown");
  EXPECT_EQ(systemAudioState(FAKE_TCC_PREFLIGHT_ONLY_PATH), "unknown");
  const Event result = permissionLine(true, 5, FAKE_TCC_PREFLIGHT_ONLY_PATH);
  EXPECT_EQ(result["system_audio"], "unknown");
  EXPECT_EQ(result["asked"], false);
}

TEST(PermissionMode, ProgramPrintsUnknownOnLinux) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"permission"}, {"permission", "--request", "--timeout", "1", "--socket", "/x"}}) {
    auto result = testing::runHelper(args);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    const Event line = Event::parse(result.out);
    EXPECT_EQ(line["system_audio"], "unknown");
    EXPECT_EQ(line["asked"], false);
    EXPECT_EQ(line["protocol"], 1);
    EXPECT_EQ(result.out.back(), '\n');
  }
}

}  // namespace
}  // namespace vaskerel::permission
