#include "app/check.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "platform/own_process.h"
#include "support/subprocess.h"

namespace vaskerel {
namespace {

using platform::SystemVersion;

// The rule the line follows for a system whose taps start at 14.2.
TEST(CheckLine, VersionTextAndTapSupport) {
  const SystemVersion tapsFrom{14, 2, 0};
  const struct {
    SystemVersion version;
    std::string text;
    bool supported;
  } cases[] = {
      {{14, 1, 2}, "14.1.2", false}, {{14, 1, 0}, "14.1", false}, {{14, 2, 0}, "14.2", true},
      {{14, 2, 1}, "14.2.1", true},  {{15, 0, 0}, "15.0", true},  {{13, 9, 9}, "13.9.9", false},
  };
  for (const auto& c : cases) {
    const Event line = checkLine({c.version, tapsFrom});
    EXPECT_EQ(jsonLine(line),
              "{\"macos\":\"" + c.text + "\",\"pid\":" + std::to_string(ownPID()) +
                  ",\"protocol\":1,\"tap_supported\":" + (c.supported ? "true" : "false") + "}");
  }
}

// The real program reports the running kernel and ignores every option it does not read.
TEST(CheckMode, ProgramPrintsKernelVersion) {
  struct utsname name {};
  ASSERT_EQ(::uname(&name), 0);
  const std::string version = versionText(platform::parseKernelRelease(name.release));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"check"}, {"check", "--socket", "/nonexistent/socket", "--interval", "5"}}) {
    auto result = testing::runHelper(args);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    const Event line = Event::parse(result.out.substr(0, result.out.size() - 1));
    EXPECT_EQ(result.out.back(), '\n');
    EXPECT_EQ(line["macos"], version);
    EXPECT_EQ(line["tap_supported"], true);
    EXPECT_EQ(line["protocol"], 1);
    EXPECT_GT(line["pid"].get<int>(), 0);
    EXPECT_EQ(line.size(), 4u);
  }
}

}  // namespace
}  // namespace vaskerel
