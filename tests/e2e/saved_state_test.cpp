// What the session manager saves about our capture streams in the user's state folder:
// one entry at most, however many captures ran, and nothing saved there, nor a user who
// turns our stream down, makes a capture quieter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "e2e/helper_run.h"

namespace vaskerel::testing {
namespace {

constexpr std::string_view kOurs = "app.vaskerel.audio";
constexpr const char* kOurKey = "Input/Audio:media.name:app.vaskerel.audio.capture";

// The saved stream settings by key ("Input/Audio:media.name:NAME:volume=1.0" is the key
// "Input/Audio:media.name:NAME") for the keys that hold `name`.
std::map<std::string, std::vector<std::string>> savedEntries(const std::filesystem::path& file,
                                                             std::string_view name) {
  std::map<std::string, std::vector<std::string>> entries;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    const auto colon = equals == std::string::npos ? equals : line.rfind(':', equals);
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    if (key.find(name) != std::string::npos) entries[key].push_back(line.substr(colon + 1));
  }
  return entries;
}

// An instance of the test's own, whose session manager starts with a muted, turned-down
// entry saved for our capture stream, as an earlier capture could have left it.
class SavedState : public AudioServerTest {
 protected:
  void SetUp() override {
    runtime = runtimeFolder.path().string();
    std::filesystem::create_directories(stateFile.parent_path());
    std::ofstream(stateFile) << "[restore-stream]\n"
                             << kOurKey << ":channelMap=FL;FR;\n"
                             << kOurKey << ":channelVolumes=0.1;0.1;\n"
                             << kOurKey << ":mute=true\n"
                             << kOurKey << ":volume=0.1\n";
    ASSERT_TRUE(instance.start());
  }

  bool wpctl(std::vector<std::string> args) {
    args.insert(args.begin(), "wpctl");
    return ChildProcess(clientCommand(args, runtime)).wait().exitStatus == 0;
  }

  TempDir runtimeFolder;
  std::filesystem::path stateFile = runtimeFolder.path() / "state/wireplumber/restore-stream";
  HeadlessPipeWire instance{VASKEREL_PIPEWIRE_HEADLESS, runtimeFolder.path()};
};

TEST_F(SavedState, NeverQuietsACaptureAndKeepsOneEntryOfOurs) {
  auto zoom = play("zoom", 1000);
  for (int capture = 0; capture < 3; ++capture) {
    SCOPED_TRACE("capture " + std::to_string(capture));
    HelperRun run("capture", {"--bundles", "zoom"}, server());
    ASSERT_TRUE(run.ready());
    EXPECT_EQ(run.nextEvent(), startedEvent("process", {zoom->pid()}));
    EXPECT_TRUE(run.hearTone(1000, kAmplitude, kEventTimeout)) << "quieted";
    if (capture == 0) {
      // The user turns our stream down and mutes it: the parent still hears it all.
      const auto ours = nodesNamedWith(graph(), kOurs);
      ASSERT_EQ(ours.size(), 1u);
      const std::string node = std::to_string(*ours.begin());
      ASSERT_TRUE(wpctl({"set-volume", node, "0.1"}));
      ASSERT_TRUE(wpctl({"set-mute", node, "1"}));
      ASSERT_TRUE(run.hear(1.0));
      EXPECT_TRUE(run.hearTone(1000, kAmplitude, kEventTimeout)) << "quieted by the user";
    }
    run.stopWithSIGTERM(cleanCleanup());
  }
  const auto entries = savedEntries(stateFile, kOurs);
  EXPECT_LE(entries.size(), 1u) << ::testing::PrintToString(entries);
}

}  // namespace
}  // namespace vaskerel::testing
