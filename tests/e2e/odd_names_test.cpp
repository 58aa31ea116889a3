// Applications with names that a parser can trip over: detect reports them with a valid
// UTF-8 name, or leaves them out, and capture taps them; neither crashes nor hangs, and a
// well-named application beside them is reported as usual.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>

#include "e2e/helper_run.h"

namespace vaskerel::testing {
namespace {

struct NameCase {
  std::string what;
  std::string name;  // of the binary, and what --bundles asks for
  // How detect reports it on each server; absent: left out.
  std::optional<std::string> onPipeWire;
  std::optional<std::string> onPulseAudio;
};

std::ostream& operator<<(std::ostream& out, const NameCase& c) {
  return out << c.what;
}

const NameCase kCases[] = {
    {"Spaces", "zoom meeting", "zoom meeting", "zoom meeting"},
    {"QuotesAndBackslash", R"(zoom "x" \)", R"(zoom "x" \)", R"(zoom "x" \)"},
    // /proc/PID/stat puts the short name in parentheses.
    {"ParenthesesAsInProcStat", "zoom) R 1 (", "zoom) R 1 (", "zoom) R 1 ("},
    {"NewLine", "zoom\nmeeting", "zoom\nmeeting", "zoom\nmeeting"},
    // The kernel keeps 15 bytes as the short name.
    {"LongerThanAShortName", "zoom-video-conference-client", "zoom-video-conference-client",
     "zoom-video-conference-client"},
    {"NotASCII", "zoöm会議", "zoöm会議", "zoöm会議"},
    // libpulse mends the binary's name that a client reports ("zoom__"), which then names
    // no running binary: the PulseAudio backend cannot confirm the pid and leaves it out.
    {"NotUTF8", "zoom\xff\xfe", "zoom\uFFFD\uFFFD", std::nullopt},
};

class OddNames : public SharedServerTest,
                 public ::testing::WithParamInterface<std::tuple<ServerKind, NameCase>> {
 protected:
  void SetUp() override {
    kind = std::get<0>(GetParam());
    SharedServerTest::SetUp();
  }

  const NameCase& name() const { return std::get<1>(GetParam()); }
  std::optional<std::string> reported() const {
    return kind == kPipeWire ? name().onPipeWire : name().onPulseAudio;
  }
};

// The "active" list in an order of its own.
Event byPid(Event processes) {
  if (processes.contains("active")) {
    auto& active = processes["active"];
    std::sort(active.begin(), active.end(),
              [](const Event& a, const Event& b) { return a.value("pid", 0) < b.value("pid", 0); });
  }
  return processes;
}

TEST_P(OddNames, DetectReportsThemAndCaptureTapsThem) {
  auto odd = play(name().name, 700);
  auto zoom = play("zoom", 1000);
  Event both = Event::array();
  if (reported()) both.push_back(playingEntry(odd->pid(), *reported()));
  both.push_back(playingEntry(zoom->pid(), "zoom"));
  {
    HelperRun run("detect", {"--bundles", "zoom," + name().name, "--interval", "0.2"}, server());
    ASSERT_TRUE(run.ready());
    const auto first = run.nextEvent();
    ASSERT_TRUE(first);
    EXPECT_EQ(byPid(*first), byPid(processesEvent(both)));
    odd->quit();
    if (reported()) {
      EXPECT_EQ(run.nextEvent(), processesEvent({playingEntry(zoom->pid(), "zoom")}));
    }
    run.stopWithSIGTERM(std::nullopt);
  }
  odd = play(name().name, 700);
  HelperRun run("capture", {"--bundles", name().name}, server());
  ASSERT_TRUE(run.ready());
  if (!reported()) {
    EXPECT_EQ(run.nextEvent(), startedEvent("global", {}));
    run.stopWithSIGTERM(cleanCleanup());
    return;
  }
  EXPECT_EQ(run.nextEvent(), startedEvent("process", {odd->pid()}));
  EXPECT_TRUE(run.hearTone(700, kAmplitude, kEventTimeout));
  ASSERT_TRUE(run.hear(1.0));
  EXPECT_LT(decibels(run.level(1000), kAmplitude), -60.0);
  EXPECT_TRUE(run.waitingEvents().empty());
  run.stopWithSIGTERM(cleanCleanup());
}

INSTANTIATE_TEST_SUITE_P(Apps, OddNames,
                         ::testing::Combine(kBothServers, ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                           return serverName(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).what;
                         });

}  // namespace
}  // namespace vaskerel::testing
