#include "audio_objects/matcher.h"

#include <gtest/gtest.h>

#include "platform/own_process.h"

namespace vaskerel {
namespace {

TEST(MatcherEntries, AreTheTrimmedLowerCasedNonEmptyItemsInTheirOrder) {
  const struct {
    std::optional<std::string> csv;
    std::vector<std::string> expected;
  } cases[] = {
      {std::nullopt,
       {"com.microsoft.teams2", "com.microsoft.teams", "us.zoom.xos", "cisco-systems.spark",
        "com.cisco.webexmeetingsapp"}},
      {"", {}},
      {",, ,\t,", {}},
      {" US.Zoom.XOS ,,\tcom.Microsoft.Teams\t", {"us.zoom.xos", "com.microsoft.teams"}},
      {"zoom,zoom", {"zoom", "zoom"}},
      {"ZOOM\u00A0", {"zoom"}},
      {"\u3000Teams\u2002,\u00C4PP", {"teams", "\u00E4pp"}},
      {"zoom\n", {"zoom\n"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Matcher(c.csv).entries(), c.expected) << c.csv.value_or("(absent)");
  }
}

AudioProcess process(std::string bundleID, std::string executable = "",
                     std::string shortName = "") {
  return {.id = 100,
          .pid = ownPID() + 1,
          .bundleID = std::move(bundleID),
          .executable = std::move(executable),
          .shortName = std::move(shortName),
          .displayName = "Shown Name"};
}

TEST(MatcherMatches, PrefixesBundleIDsAndEqualsNamesCaseInsensitively) {
  const struct {
    std::optional<std::string> csv;
    AudioProcess process;
    bool expected;
  } cases[] = {
      {"com.microsoft.teams", process("com.microsoft.teams2"), true},
      {"com.microsoft.teams", process("com.microsoft.teamsHelper"), true},
      {"us.zoom.xos", process("US.ZOOM.XOS"), true},
      {"us.zoom.xos", process("us.zoom"), false},
      {"zoom", process("us.zoom.xos"), false},
      {"ZOOM", process("", "zoom"), true},
      {"zoom", process("", "ZOOM.bin"), false},
      {"zoo", process("", "zoom"), false},
      {"zoom", process("", "", "Zoom"), true},
      {"zoo", process("", "", "zoom"), false},
      {"\u00C4PP", process("", "\u00E4pp"), true},
      {"\u00E4pp", process("", "", "\u00C4PP"), true},
      {"shown name", process("", "", ""), false},
      {"teams,zoom", process("", "", "zoom"), true},
      {"", process("us.zoom.xos", "zoom", "zoom"), false},
      {std::nullopt, process("Cisco-Systems.Spark"), true},
      {std::nullopt, process("com.apple.Music", "Music", "Music"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Matcher(c.csv).matches(c.process), c.expected)
        << c.csv.value_or("(absent)") << " vs " << c.process.bundleID << "/" << c.process.executable
        << "/" << c.process.shortName;
  }
}

TEST(MatcherMatches, NeverTheHelpersOwnProcess) {
  AudioProcess own = process("us.zoom.xos", "zoom", "zoom");
  own.pid = ownPID();
  EXPECT_FALSE(Matcher("us.zoom.xos,zoom").matches(own));
}

}  // namespace
}  // namespace vaskerel
