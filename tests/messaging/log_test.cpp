#include "messaging/log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/own_process.h"
#include "support/stderr_capture.h"

namespace vaskerel {
namespace {

TEST(StatusText, Table) {
  const struct {
    int32_t status;
    std::string text;
  } cases[] = {
      {0x77686174, "'what' (2003329396)"},
      {0x70706964, "'ppid' (1886415204)"},
      {0x21646576, "'!dev' (560227702)"},
      {0x75696420, "'uid ' (1969841184)"},
      {0x73746f70, "'stop' (1937010544)"},
      {-50, "-50"},
      {0, "0"},
      {0x61626300, "1633837824"},  // last byte 0
      {0x7F616263, "2137088611"},  // DEL is not printable
      {0x1F616263, "526475875"},
      {static_cast<int32_t>(0x80616263), "-2141101469"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(statusText(c.status), c.text);
}

TEST(ErrnoText, KnownAndUnknownNumbers) {
  EXPECT_EQ(errnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(errnoText(EPIPE), "Broken pipe");
  EXPECT_EQ(errnoText(9999), "errno 9999");
  EXPECT_EQ(errnoText(-3), "errno -3");
}

TEST(RateText, ShortestFormWithPoint) {
  EXPECT_EQ(rateText(48000.0), "48000.0");
  EXPECT_EQ(rateText(44100.0), "44100.0");
  EXPECT_EQ(rateText(16000.0), "16000.0");
  EXPECT_EQ(rateText(44100.5), "44100.5");
  EXPECT_EQ(rateText(0.1), "0.1");
  EXPECT_EQ(rateText(0.0), "0.0");
}

TEST(LogLine, FormatAndOneLinePerCall) {
  testing::StderrCapture capture;
  logLine("x");
  const std::string prefix = "[vaskerel-audio " + std::to_string(ownPID()) + "] ";
  EXPECT_EQ(capture.text(), prefix + "x\n");
}

TEST(LogLine, LinesFromManyThreadsNeverMix) {
  testing::StderrCapture capture;
  const std::string body(300, 'q');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        logLine(std::to_string(t) + body);
    });
  }
  for (auto& t : threads)
    t.join();
  std::istringstream lines(capture.text());
  const std::string prefix = "[vaskerel-audio " + std::to_string(ownPID()) + "] ";
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_EQ(line.size(), prefix.size() + 1 + body.size()) << line;
    ASSERT_EQ(line.substr(0, prefix.size()), prefix);
    ASSERT_EQ(line.substr(prefix.size() + 1), body);
  }
  EXPECT_EQ(count, 8 * 200);
}

}  // namespace
}  // namespace vaskerel
