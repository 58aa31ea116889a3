#include "app/options.h"

#include <gtest/gtest.h>

#include <clocale>

#include "support/subprocess.h"

namespace vaskerel {
namespace {

using Args = std::vector<std::string>;

struct FailureCase {
  Args args;
  std::string message;
};

const FailureCase kFailures[] = {
    {{}, "missing mode: check | permission | detect | capture"},
    {{"-psn_0_1234"}, "missing mode: check | permission | detect | capture"},
    {{"detect"}, "detect needs --socket PATH"},
    {{"capture", "--bundles", "x"}, "capture needs --socket PATH"},
    {{"capture", "--socket"}, "--socket needs a path"},
    {{"detect", "--bundles"}, "--bundles needs a comma-separated list"},
    {{"--socket", "/tmp/x", "capture"}, "unknown argument /tmp/x"},
    {{"frobnicate", "--bogus"}, "unknown argument --bogus"},
    {{"frobnicate"}, "unknown mode frobnicate: check | permission | detect | capture"},
    {{"Check"}, "unknown mode Check: check | permission | detect | capture"},
    {{"check", "--Socket", "x"}, "unknown argument --Socket"},
    {{"--socket"}, "unknown mode --socket: check | permission | detect | capture"},
    {{"permission", "--timeout"}, "--timeout needs seconds between 1 and 600"},
    {{"permission", "--timeout", "0.5"}, "--timeout needs seconds between 1 and 600"},
    {{"permission", "--timeout", "600.5"}, "--timeout needs seconds between 1 and 600"},
    {{"permission", "--timeout", "nan"}, "--timeout needs seconds between 1 and 600"},
    {{"permission", "--timeout", "inf"}, "--timeout needs seconds between 1 and 600"},
    {{"permission", "--timeout", "-infinity"}, "--timeout needs seconds between 1 and 600"},
    {{"permission", "--timeout", " 5"}, "--timeout needs seconds between 1 and 600"},
    {{"permission", "--timeout", "\t5"}, "--timeout needs seconds between 1 and 600"},
    {{"permission", "--timeout", "5 "}, "--timeout needs seconds between 1 and 600"},
    {{"permission", "--timeout", ""}, "--timeout needs seconds between 1 and 600"},
    {{"permission", "--timeout", "5s"}, "--timeout needs seconds between 1 and 600"},
    {{"permission", "--timeout", "2,5"}, "--timeout needs seconds between 1 and 600"},
    {{"permission", "--timeout", std::string("5\0", 2)},
     "--timeout needs seconds between 1 and 600"},
    {{"detect", "--socket", "s", "--interval", "0.09"},
     "--interval needs seconds between 0.1 and 3600"},
    {{"detect", "--socket", "s", "--interval", "3600.001"},
     "--interval needs seconds between 0.1 and 3600"},
    {{"detect", "--socket", "s", "--interval"}, "--interval needs seconds between 0.1 and 3600"},
    {{"capture", "--socket", "s", "--echo-cancel"}, "--echo-cancel needs on or off"},
    {{"capture", "--socket", "s", "--echo-cancel", "On"}, "--echo-cancel needs on or off"},
    {{"capture", "--socket", "s", "--echo-cancel", "--microphone"},
     "--echo-cancel needs on or off"},
    {{"capture", "--socket", "s", "--microphone", "on"}, "unknown argument on"},
};

struct SuccessCase {
  Args args;
  Options expected;
};

Options make(std::string mode, std::optional<std::string> socket = {},
             std::optional<std::string> bundles = {}, double interval = 2.0, bool request = false,
             double timeout = 120.0) {
  return Options{std::move(mode), std::move(socket), std::move(bundles),
                 interval,        request,           timeout};
}

Options withMicrophone(Options options, bool echoCancel) {
  options.microphone = true;
  options.echoCancel = echoCancel;
  return options;
}

Options matchedOnly(Options options) {
  options.matchedOnly = true;
  return options;
}

const SuccessCase kSuccesses[] = {
    {{"check"}, make("check")},
    {{"check", "--socket", "/tmp/x", "--interval", "5"}, make("check", "/tmp/x", {}, 5.0)},
    {{"permission", "--request", "--request"}, make("permission", {}, {}, 2.0, true)},
    {{"permission", "--timeout", "1"}, make("permission", {}, {}, 2.0, false, 1.0)},
    {{"permission", "--timeout", "600"}, make("permission", {}, {}, 2.0, false, 600.0)},
    {{"permission", "--timeout", "1e2"}, make("permission", {}, {}, 2.0, false, 100.0)},
    {{"permission", "--timeout", "0x10"}, make("permission", {}, {}, 2.0, false, 16.0)},
    {{"permission", "--timeout", "+2.5"}, make("permission", {}, {}, 2.0, false, 2.5)},
    {{"permission", "--timeout", "0x1.8p1"}, make("permission", {}, {}, 2.0, false, 3.0)},
    {{"detect", "--socket", "s", "--interval", "0.1"}, make("detect", "s", {}, 0.1)},
    {{"detect", "--socket", "s", "--interval", "3600"}, make("detect", "s", {}, 3600.0)},
    {{"detect", "--socket", "s", "--interval", ".5"}, make("detect", "s", {}, 0.5)},
    {{"capture", "--socket", "a", "--socket", "b"}, make("capture", "b")},
    {{"capture", "--socket", "--bundles"}, make("capture", "--bundles")},
    {{"capture", "--socket", "", "--bundles", ""}, make("capture", "", "")},
    {{"capture", "--socket", "/tmp/s", "-psn_0_1234"}, make("capture", "/tmp/s")},
    {{"capture", "-psn_0_1", "--socket", "/tmp/s"}, make("capture", "/tmp/s")},
    {{"-psn_0_1", "detect", "--bundles", "a,b", "--socket", "p"}, make("detect", "p", "a,b")},
    {{"capture", "--socket", "s", "--microphone"}, withMicrophone(make("capture", "s"), true)},
    {{"capture", "--microphone", "--socket", "s", "--echo-cancel", "off"},
     withMicrophone(make("capture", "s"), false)},
    {{"capture", "--socket", "s", "--echo-cancel", "off", "--echo-cancel", "on", "--microphone"},
     withMicrophone(make("capture", "s"), true)},
    {{"detect", "--socket", "s", "--microphone"}, withMicrophone(make("detect", "s"), true)},
    {{"capture", "--matched-only", "--socket", "s"}, matchedOnly(make("capture", "s"))},
    {{"capture", "--socket", "s", "--bundles", "zoom", "--matched-only", "--matched-only"},
     matchedOnly(make("capture", "s", "zoom"))},
    // What follows an option that takes a value is its value, whatever it looks like.
    {{"capture", "--bundles", "--help", "--socket", "s"}, make("capture", "s", "--help")},
    {{"capture", "--socket", "--version"}, make("capture", "--version")},
    {{"permission", "--timeout", "5", "--request"}, make("permission", {}, {}, 2.0, true, 5.0)},
};

void expectTables() {
  for (const auto& c : kFailures) {
    auto outcome = parseOptions(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseFailure>(outcome)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(std::get<ParseFailure>(outcome).message, c.message)
        << ::testing::PrintToString(c.args);
  }
  for (const auto& c : kSuccesses) {
    auto outcome = parseOptions(c.args);
    ASSERT_TRUE(std::holds_alternative<Options>(outcome)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(std::get<Options>(outcome), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(ParseOptions, TableOfCommandLines) {
  expectTables();
}

// Numbers are read the same way under a locale whose decimal separator is a comma.
TEST(ParseOptions, TableUnderDecimalCommaLocale) {
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "de_DE.UTF-8 is not generated (scripts/setup generates it)";
  }
  expectTables();
  std::setlocale(LC_ALL, previous.c_str());
}

enum class Info { kHelp, kVersion };

const struct {
  Args args;
  Info info;
} kInfoRequests[] = {
    {{"--help"}, Info::kHelp},
    {{"-h"}, Info::kHelp},
    {{"--version"}, Info::kVersion},
    {{"-psn_0_1", "--version"}, Info::kVersion},
    {{"capture", "--socket", "s", "--help"}, Info::kHelp},
    {{"frobnicate", "-h"}, Info::kHelp},
    {{"detect", "--version", "--bogus"}, Info::kVersion},
    {{"--version", "--help"}, Info::kHelp},
    {{"--socket", "--help"}, Info::kHelp},
};

TEST(ParseOptions, HelpAndVersionAreRequestsWhereverAnOptionMayStand) {
  for (const auto& c : kInfoRequests) {
    auto outcome = parseOptions(c.args);
    ASSERT_TRUE(std::holds_alternative<InfoRequest>(outcome)) << ::testing::PrintToString(c.args);
    const std::string& text = std::get<InfoRequest>(outcome).text;
    if (c.info == Info::kHelp) {
      EXPECT_EQ(text.rfind("usage: vaskerel-audio MODE", 0), 0u) << text;
      EXPECT_NE(text.find("--matched-only"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, std::string("vaskerel-audio ") + VASKEREL_VERSION + "\n");
    }
  }
}

// The real program: the text on standard output, nothing on standard error, 0. No audio
// server is needed, nor reached.
TEST(InfoRequest, ProgramPrintsAndExits0) {
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"--version"}}) {
    auto result = testing::runHelper(
        args, {"PULSE_SERVER=unix:/nonexistent", "PIPEWIRE_REMOTE=/nonexistent"});
    EXPECT_EQ(result.exitStatus, 0) << args[0];
    EXPECT_EQ(result.err, "") << args[0];
    EXPECT_EQ(result.out, std::get<InfoRequest>(parseOptions(args)).text) << args[0];
  }
}

TEST(UsageError, LineIsExact) {
  EXPECT_EQ(usageErrorLine("detect needs --socket PATH"),
            "{\"event\":\"error\",\"message\":\"detect needs --socket PATH \xE2\x80\x94 usage: "
            "vaskerel-audio check | permission [--request] [--timeout 120] | detect --socket PATH "
            "[--bundles b1,b2] [--interval 2.0] | capture --socket PATH [--bundles b1,b2]\","
            "\"stage\":\"args\",\"status\":0}\n");
}

// The real program: the exact line on standard error, nothing on standard output, 64.
TEST(UsageError, ProgramWritesOneLineAndExits64) {
  const struct {
    Args args;
    std::string message;
  } cases[] = {
      {{}, "missing mode: check | permission | detect | capture"},
      {{"capture", "--socket"}, "--socket needs a path"},
      {{"detect", "--interval", "1,5", "--socket", "x"},
       "--interval needs seconds between 0.1 and 3600"},
      {{"check", "--bogus\xFF"}, "unknown argument --bogus\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto result = testing::runHelper(c.args, {"LC_ALL=de_DE.UTF-8"});
    EXPECT_EQ(result.exitStatus, 64);
    EXPECT_EQ(result.out, "");
    const std::string expected = "{\"event\":\"error\",\"message\":\"" + c.message +
                                 std::string(kUsageSuffix) +
                                 "\",\"stage\":\"args\",\"status\":0}\n";
    EXPECT_EQ(result.err, expected);
  }
}

}  // namespace
}  // namespace vaskerel
