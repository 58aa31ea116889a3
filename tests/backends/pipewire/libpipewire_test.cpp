// libpipewire loaded at run time: without the library, or with one that lacks a function,
// PipeWire is absent exactly as it is without a server, says why, and the choice of server
// moves on to PulseAudio.
#include "backends/pipewire/libpipewire.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/audio_choice.h"
#include "backends/pipewire/pipewire_audio_system.h"
#include "support/sim_audio_system.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace vaskerel::pipewire {
namespace {

using testing::StderrCapture;
using testing::TempDir;

constexpr const char* kAbsentFile = "libpipewire-0.3-absent.so.0";
// A library that is there and is not libpipewire: it has none of the functions.
constexpr const char* kOtherFile = "libc.so.6";

TEST(Libpipewire, ResolvesEveryFunctionOrSaysWhatIsMissing) {
  const struct {
    const char* file;
    const char* error;  // how the error begins; null: every function is found
  } cases[] = {
      {kLibpipewireFile, nullptr},
      {kAbsentFile, "cannot load libpipewire-0.3-absent.so.0: cannot open shared object file"},
      // The first few by name, then how many more.
      {kOtherFile,
       "libc.so.6 lacks pw_context_add_spa_lib, pw_context_connect, pw_context_destroy and "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto resolved = resolveLibpipewire(c.file);
    if (c.error == nullptr) {
      ASSERT_TRUE(resolved) << resolved.error().message;
#define VASKEREL_EXPECT_FOUND(name) EXPECT_NE(resolved->name, nullptr) << "pw_" #name;
      VASKEREL_LIBPIPEWIRE_FUNCTIONS(VASKEREL_EXPECT_FOUND)
#undef VASKEREL_EXPECT_FOUND
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().message.rfind(c.error, 0), 0u) << resolved.error().message;
    }
  }
}

// Loads that fail as on a machine without libpipewire, or with a file of its name that
// is some other library.
Expected<const Libpipewire*> failedLoad(const char* file) {
  auto resolved = resolveLibpipewire(file);
  if (resolved) return HelperError{"test", 0, std::string(file) + " has every function"};
  return resolved.error();
}
Expected<const Libpipewire*> loadAbsent() {
  return failedLoad(kAbsentFile);
}
Expected<const Libpipewire*> loadOther() {
  return failedLoad(kOtherFile);
}

TEST(Libpipewire, WithoutItPipeWireIsAbsentAsWithoutAServer) {
  const TempDir empty;  // no server's socket in it
  const std::string nowhere = (empty.path() / "pipewire-0").string();
  const struct {
    const char* what;
    LibpipewireLoad load;
    const char* reason;  // in every failure's detail
    bool logged;         // as "PipeWire: {reason}"
  } cases[] = {
      {"no library", &loadAbsent, "cannot load libpipewire-0.3-absent.so.0", true},
      {"another library", &loadOther, "libc.so.6 lacks pw_", true},
      {"no server", &loadLibpipewire, "no such socket", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const StderrCapture log;
    auto audio = makePipeWireAudioSystem({.server = nowhere}, c.load);
    const auto listed = audio->processes();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().status, kAudioNotRunning);
    EXPECT_NE(listed.error().detail.find(c.reason), std::string::npos) << listed.error().detail;
    const auto capture = audio->openCapture({});
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().status, kAudioNotRunning);
    const auto microphone = audio->openMicrophone("microphone", [] {});
    ASSERT_FALSE(microphone);
    EXPECT_EQ(microphone.error().status, kAudioNotRunning);
    EXPECT_EQ(audio->access(), AudioSystem::Access::kUnreachable);
    EXPECT_EQ(log.text().find(std::string("PipeWire: ") + c.reason) != std::string::npos, c.logged)
        << log.text();

    // The program's choice moves on to the next server, as when no PipeWire runs.
    constexpr int32_t kPulsePid = 2002;
    auto chosen = makeChosenAudioSystem(
        {{"PipeWire", [&] { return makePipeWireAudioSystem({.server = nowhere}, c.load); }},
         {"PulseAudio", [] {
            auto pulse = std::make_unique<testing::SimAudioSystem>();
            pulse->addProcess({.pid = kPulsePid, .output = true});
            return pulse;
          }}});
    EXPECT_EQ(chosen->access(), AudioSystem::Access::kGranted);
    const auto chosenList = chosen->processes();
    ASSERT_TRUE(chosenList);
    ASSERT_EQ(chosenList->size(), 1u);
    EXPECT_EQ(chosenList->front().pid, kPulsePid);
    EXPECT_NE(log.text().find("] audio server: PulseAudio\n"), std::string::npos) << log.text();
  }
}

}  // namespace
}  // namespace vaskerel::pipewire
