// The PipeWire backend against a real server, in what only PipeWire shows: the nodes,
// ports and links of our captures in its graph, and the access that its permissions give
// us. What every server does is in the contract suite (tests/backends/contract). The
// server is the private headless instance that CTest starts for this suite (found through
// PIPEWIRE_RUNTIME_DIR), and, for the access cases, instances of the tests' own.
#include "backends/pipewire/pipewire_audio_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "backends/pipewire/capture_stream.h"
#include "support/audio_checks.h"
#include "support/pipewire_support.h"
#include "support/temp_dir.h"

namespace vaskerel {
namespace {

// libpulse, ours and that of the PulseAudio applications we start, keeps a cookie under
// HOME: a home of these tests' own, so that the user's is never written.
const testing::TempDir kHome;
[[maybe_unused]] const bool kHomeSet = ::setenv("HOME", kHome.path().c_str(), 1) == 0;
// CTest names the private server's folder; a remote named by the user's environment would
// win over it.
[[maybe_unused]] const bool kRemoteUnset = ::unsetenv("PIPEWIRE_REMOTE") == 0;

using testing::FakeMeetingApp;
using testing::kPlaying;
using testing::kToneAmplitude;
using testing::TempDir;
using testing::ToneMeter;

// A name of this test's own for our capture nodes, so that the graph shows which are ours.
std::string nodeDescription() {
  return "pipewire-test-" + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

CaptureTarget ourTarget(std::vector<uint64_t> processes) {
  return CaptureTarget{std::move(processes), nodeDescription()};
}

// Our capture nodes in `graph`: those that mixers show under this test's name.
std::set<int> ourNodes(const nlohmann::json& graph) {
  std::set<int> nodes;
  for (const int node : testing::nodesNamedWith(graph, pipewire::kCaptureNodeName)) {
    for (const auto& object : graph) {
      if (object.value("id", -1) != node) continue;
      const auto props =
          object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
      if (props.value("node.description", "") == nodeDescription()) nodes.insert(node);
    }
  }
  return nodes;
}
std::set<int> ourNodes() {
  return ourNodes(testing::dumpGraph());
}

// Nothing of ours is left: no node, and no port or link on one.
void expectNothingLeft() {
  const auto graph = testing::dumpGraph();
  const auto nodes = ourNodes(graph);
  const auto around = testing::neighbourhoodOf(graph, nodes);
  EXPECT_EQ(nodes.size() + around.ports + around.links, 0u);
}

// Two applications that play, at 440 Hz and at 1000 Hz.
class TwoApplications : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never the user's instance: CTest names the private one.
    ASSERT_NE(::getenv("PIPEWIRE_RUNTIME_DIR"), nullptr) << "run through ctest";
    one = testing::waitForProcess(*audio, first.pid(), kPlaying);
    two = testing::waitForProcess(*audio, second.pid(), kPlaying);
    ASSERT_TRUE(one && two);
  }

  std::unique_ptr<AudioSystem> audio = makePipeWireAudioSystem();
  TempDir folder;
  FakeMeetingApp first{folder.path(), "firstapp", 440, kToneAmplitude};
  FakeMeetingApp second{folder.path(), "secondapp", 1000, kToneAmplitude};
  std::optional<ServerProcess> one;
  std::optional<ServerProcess> two;
};

// A capture is one node for everything that reaches the default sink, or one node for
// each captured client, linked from that client alone; nothing is left once it is closed.
TEST_F(TwoApplications, ACaptureIsANodeForEachClientLinkedFromItAlone) {
  const struct {
    const char* what;
    std::vector<uint64_t> processes;
    size_t nodes;
  } cases[] = {{"everything", {}, 1}, {"first", {one->id}, 1}, {"both", {one->id, two->id}, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ToneMeter meter;
    auto capture = testing::startCapture(*audio, ourTarget(c.processes), meter);
    ASSERT_TRUE(capture);
    ASSERT_TRUE(testing::hear(meter, 4800));
    const auto graph = testing::dumpGraph();
    const auto ours = ourNodes(graph);
    ASSERT_EQ(ours.size(), c.nodes);
    if (!c.processes.empty()) {
      const auto firstNodes = testing::nodesOfProcess(graph, first.pid());
      const auto secondNodes = testing::nodesOfProcess(graph, second.pid());
      for (const int node : ours) {
        SCOPED_TRACE(node);
        // Its inputs, and monitor outputs of its own.
        EXPECT_GE(testing::neighbourhoodOf(graph, {node}).ports, 2u);
        const size_t fromFirst = testing::linksBetween(graph, firstNodes, {node});
        const size_t fromSecond = testing::linksBetween(graph, secondNodes, {node});
        EXPECT_EQ(std::min(fromFirst, fromSecond), 0u);
        EXPECT_EQ(std::max(fromFirst, fromSecond), 2u);
        EXPECT_EQ(testing::neighbourhoodOf(graph, {node}).links, 2u);
      }
    }
    testing::expectClosed(*capture);
    expectNothingLeft();
  }
}

// Retargeted, a capture keeps the node of a client in both sets, adds one for a client
// that joins, and removes that of one that left, with its links.
TEST_F(TwoApplications, RetargetingKeepsTheNodeOfAClientThatStays) {
  ToneMeter meter;
  auto capture = testing::startCapture(*audio, ourTarget({one->id}), meter);
  ASSERT_TRUE(capture);
  const auto firstNode = ourNodes();
  ASSERT_EQ(firstNode.size(), 1u);

  ASSERT_EQ(capture->retarget({one->id, two->id}), kAudioOK);
  const auto both = ourNodes();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(both.contains(*firstNode.begin()));

  ASSERT_EQ(capture->retarget({two->id}), kAudioOK);
  auto secondNode = both;
  secondNode.erase(*firstNode.begin());
  const auto graph = testing::dumpGraph();
  EXPECT_EQ(ourNodes(graph), secondNode);
  EXPECT_EQ(testing::linksBetween(graph, testing::nodesOfProcess(graph, first.pid()), secondNode),
            0u);
  // A refused retarget changes nothing.
  EXPECT_EQ(capture->retarget({two->id, two->id + 100000}), kAudioNoSuchProcess);
  EXPECT_EQ(ourNodes(), secondNode);
  testing::expectClosed(*capture);
  expectNothingLeft();
}

// The server's access module applies `rule` (access.restricted or access.rejected) to
// this test program. A restricted client waits until the session manager gives it
// permissions, which it does: read and use of every object; a rejected one is turned away.
TEST(PipeWireAccess, FollowsWhatTheServerLetsUsDo) {
  std::ifstream cmdline("/proc/self/cmdline");
  std::string program;  // the access module compares the command's first word
  std::getline(cmdline, program, '\0');
  std::ifstream defaults("/usr/share/pipewire/pipewire.conf");
  std::stringstream text;
  text << defaults.rdbuf();
  const std::string config = text.str();
  const std::string placeholder = "#access.restricted = [ ]";
  ASSERT_NE(config.find(placeholder), std::string::npos) << "PipeWire's default configuration";

  const struct {
    const char* rule;
    AudioSystem::Access access;
  } cases[] = {{"access.restricted", AudioSystem::Access::kGranted},
               {"access.rejected", AudioSystem::Access::kDenied}};
  for (const auto& c : cases) {
    TempDir runtime;
    std::filesystem::create_directories(runtime.path() / "config/pipewire");
    std::string ours = config;
    ours.replace(ours.find(placeholder), placeholder.size(),
                 std::string(c.rule) + " = [ \"" + program + "\" ]");
    std::ofstream(runtime.path() / "config/pipewire/pipewire.conf") << ours;
    testing::HeadlessPipeWire server(VASKEREL_PIPEWIRE_HEADLESS, runtime.path());
    ASSERT_TRUE(server.start()) << c.rule;
    auto audio = makePipeWireAudioSystem({.server = server.socket()});
    EXPECT_EQ(audio->access(), c.access) << c.rule;
    if (c.access != AudioSystem::Access::kGranted) {
      const auto listed = audio->processes();
      ASSERT_FALSE(listed) << c.rule;
      EXPECT_EQ(listed.error(), AudioError{kAudioNotRunning});
      continue;
    }
    // Granted is what it says: a process capture hears the application.
    TempDir folder;
    FakeMeetingApp app(folder.path(), "grantedapp", 440, kToneAmplitude, runtime.path().string());
    const auto target = testing::waitForProcess(*audio, app.pid(), kPlaying);
    ASSERT_TRUE(target) << c.rule;
    ToneMeter meter;
    auto capture = testing::startCapture(*audio, CaptureTarget{{target->id}}, meter);
    ASSERT_TRUE(capture);
    EXPECT_TRUE(testing::hearTone(meter, {440, kToneAmplitude, kToneAmplitude}));
    testing::expectClosed(*capture);
    app.quit();
  }
}

}  // namespace
}  // namespace vaskerel
