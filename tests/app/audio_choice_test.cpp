#include "app/audio_choice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/sim_audio_system.h"
#include "support/stderr_capture.h"

namespace vaskerel {
namespace {

using testing::SimAudioSystem;
using testing::StderrCapture;

// A backend made by the chooser that is a simulation the test keeps; its failures carry
// `detail`, as a backend says what went wrong.
class Borrowed final : public AudioSystem {
 public:
  Borrowed(AudioSystem& audio, const std::string& detail) : audio_(audio), detail_(detail) {}
  AudioExpected<std::vector<ServerProcess>> processes() override {
    return told(audio_.processes());
  }
  AudioExpected<std::unique_ptr<AudioCapture>> openCapture(const CaptureTarget& target) override {
    return told(audio_.openCapture(target));
  }
  AudioExpected<std::unique_ptr<AudioMicrophone>> openMicrophone(
      const std::string& name, std::function<void()> changed) override {
    return told(audio_.openMicrophone(name, std::move(changed)));
  }
  void setProcessNotice(std::function<void()> notice) override {
    audio_.setProcessNotice(std::move(notice));
  }
  Access access() override { return audio_.access(); }

 private:
  template <typename Result>
  Result told(Result result) const {
    if (!result) return AudioError{result.error().status, detail_};
    return result;
  }

  AudioSystem& audio_;
  const std::string& detail_;
};

// Two simulated servers, each with one client of its own pid, so that a list tells which
// one answered; either can be down.
class AudioChoice : public ::testing::Test {
 protected:
  static constexpr int32_t kPipeWirePid = 1001;
  static constexpr int32_t kPulsePid = 2002;

  void SetUp() override {
    pipewire.addProcess({.pid = kPipeWirePid, .output = true});
    pulse.addProcess({.pid = kPulsePid, .output = true});
  }

  static void setUp(SimAudioSystem& sim, bool up) {
    sim.clearFailures();
    if (!up) sim.fail({}, kAudioNotRunning);
    sim.setAccess(up ? AudioSystem::Access::kGranted : AudioSystem::Access::kUnreachable);
  }

  std::unique_ptr<AudioSystem> chooser() {
    return makeChosenAudioSystem({{"PipeWire",
                                   [this] {
                                     ++made;
                                     return std::make_unique<Borrowed>(pipewire, pipewireSays);
                                   }},
                                  {"PulseAudio", [this] {
                                     ++made;
                                     return std::make_unique<Borrowed>(pulse, pulseSays);
                                   }}});
  }

  // The pid of the one client that the chooser lists: which server it talks to; 0 when
  // the list fails.
  static int32_t listedPid(AudioSystem& audio) {
    const auto list = audio.processes();
    return list && list->size() == 1 ? list->front().pid : 0;
  }

  static int count(const std::string& text, const std::string& part) {
    int found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++found;
    }
    return found;
  }

  SimAudioSystem pipewire;
  SimAudioSystem pulse;
  std::string pipewireSays;
  std::string pulseSays;
  int made = 0;
};

enum class FirstCall { kProcesses, kAccess, kGlobalCapture };

// Whatever call comes first makes the choice, and the first server that answers wins.
TEST_F(AudioChoice, TakesTheFirstServerThatAnswers) {
  const struct {
    const char* what;
    bool pipewireUp;
    bool pulseUp;
    const char* chosen;
    int32_t pid;
  } cases[] = {
      {"only PipeWire", true, false, "PipeWire", kPipeWirePid},
      {"only PulseAudio", false, true, "PulseAudio", kPulsePid},
      {"both (pipewire-pulse)", true, true, "PipeWire", kPipeWirePid},
  };
  for (const auto& c : cases) {
    for (const FirstCall first :
         {FirstCall::kProcesses, FirstCall::kAccess, FirstCall::kGlobalCapture}) {
      SCOPED_TRACE(std::string(c.what) + ", first call " + std::to_string(static_cast<int>(first)));
      setUp(pipewire, c.pipewireUp);
      setUp(pulse, c.pulseUp);
      StderrCapture log;
      auto audio = chooser();
      switch (first) {
        case FirstCall::kProcesses:
          EXPECT_TRUE(audio->processes());
          break;
        case FirstCall::kAccess:
          EXPECT_EQ(audio->access(), AudioSystem::Access::kGranted);
          break;
        case FirstCall::kGlobalCapture: {
          auto capture = audio->openCapture({});
          ASSERT_TRUE(capture);
          EXPECT_EQ((*capture)->close().status, kAudioOK);
          break;
        }
      }
      EXPECT_EQ(listedPid(*audio), c.pid);
      EXPECT_EQ(count(log.text(), "audio server"), 1);
      EXPECT_EQ(count(log.text(), "] audio server: " + std::string(c.chosen) + "\n"), 1);
    }
  }
}

TEST_F(AudioChoice, WithNoServerAnswersNoServerAndFindsOneThatComesLater) {
  setUp(pipewire, false);
  setUp(pulse, false);
  StderrCapture log;
  auto audio = chooser();
  for (int i = 0; i < 2; ++i) {
    const auto list = audio->processes();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().status, kAudioNotRunning);
    EXPECT_EQ(audio->access(), AudioSystem::Access::kUnreachable);
    const auto capture = audio->openCapture({});
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().status, kAudioNotRunning);
  }
  // Each call asked both servers again.
  EXPECT_EQ(pipewire.calls().size(), pulse.calls().size());
  EXPECT_EQ(pulse.calls().size(), 6u);
  EXPECT_EQ(count(log.text(), "audio server"), 0);

  setUp(pulse, true);
  EXPECT_EQ(listedPid(*audio), kPulsePid);
  EXPECT_EQ(count(log.text(), "] audio server: PulseAudio\n"), 1);
}

// While none responds, the failure says what each server said; once one is chosen, its
// failures name it.
TEST_F(AudioChoice, AFailureSaysWhichServerSaidWhat) {
  setUp(pipewire, false);
  setUp(pulse, false);
  pipewireSays = "XDG_RUNTIME_DIR is not set";
  auto audio = chooser();
  const auto none = audio->processes();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().detail,
            "tried PipeWire (XDG_RUNTIME_DIR is not set) and PulseAudio (no reply)");
  const auto noCapture = audio->openCapture({});
  ASSERT_FALSE(noCapture);
  EXPECT_EQ(noCapture.error().detail, none.error().detail);

  setUp(pulse, true);
  ASSERT_EQ(listedPid(*audio), kPulsePid);
  pulseSays = "unix:/run/user/1000/pulse/native: Connection refused";
  pulse.fail({}, kAudioNotRunning);
  const auto gone = audio->processes();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().detail,
            "PulseAudio: unix:/run/user/1000/pulse/native: Connection refused");
  pulseSays = "PulseAudio: the stream failed";  // named already
  const auto refused = audio->openCapture({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "PulseAudio: the stream failed");
  pulseSays.clear();
  const auto bare = audio->processes();
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().detail, "");
}

// A backend that answered stays, even when the first one in the order comes up or its own
// server goes away: the choice is made and logged once.
TEST_F(AudioChoice, KeepsTheChoiceForGood) {
  setUp(pipewire, false);
  setUp(pulse, true);
  StderrCapture log;
  auto audio = chooser();
  EXPECT_EQ(listedPid(*audio), kPulsePid);
  setUp(pipewire, true);
  EXPECT_EQ(listedPid(*audio), kPulsePid);
  setUp(pulse, false);
  EXPECT_EQ(listedPid(*audio), 0);
  EXPECT_EQ(audio->access(), AudioSystem::Access::kUnreachable);
  EXPECT_EQ(count(log.text(), "audio server"), 1);
  EXPECT_EQ(count(log.text(), "] audio server: PulseAudio\n"), 1);
  EXPECT_EQ(made, 2);  // each backend was made once
}

TEST_F(AudioChoice, ANoticeSetBeforeTheChoiceReachesTheChosenBackendOnly) {
  setUp(pipewire, false);
  setUp(pulse, true);
  StderrCapture log;
  auto audio = chooser();
  std::atomic<int> notices = 0;
  audio->setProcessNotice([&] { ++notices; });
  EXPECT_EQ(made, 0);  // a notice needs no server
  EXPECT_TRUE(audio->processes());

  pipewire.addProcess({.pid = 3003});
  EXPECT_EQ(notices, 0);
  pulse.addProcess({.pid = 3004});
  EXPECT_EQ(notices, 1);
  // After the choice a notice goes straight to the chosen backend.
  audio->setProcessNotice({});
  pulse.addProcess({.pid = 3005});
  EXPECT_EQ(notices, 1);
}

TEST_F(AudioChoice, NothingIsReachedBeforeACallNeedsAServer) {
  StderrCapture log;
  auto audio = chooser();
  audio->setProcessNotice([] {});
  EXPECT_EQ(made, 0);
  // Ids are handed out after the choice only: one before it names nobody, and no server
  // is chosen for it.
  const auto capture = audio->openCapture({.processes = {100}});
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().status, kAudioNoSuchProcess);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(log.text(), "");
}

TEST_F(AudioChoice, WithoutBackendsNoServerEverAnswers) {
  auto audio = makeChosenAudioSystem({});
  const auto list = audio->processes();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().status, kAudioNotRunning);
  EXPECT_EQ(audio->access(), AudioSystem::Access::kUnreachable);
}

}  // namespace
}  // namespace vaskerel
