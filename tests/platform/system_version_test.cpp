#include "platform/system_version.h"

#include <gtest/gtest.h>

namespace vaskerel::platform {
namespace {

TEST(KernelRelease, Parsing) {
  const struct {
    const char* release;
    SystemVersion expected;
  } cases[] = {
      {"6.1.0-18-amd64", {6, 1, 0}},
      {"5.15.90.1-microsoft-standard-WSL2", {5, 15, 90}},
      {"6.8", {6, 8, 0}},
      {"4.19.0+", {4, 19, 0}},
      {"", {0, 0, 0}},
      {"weird", {0, 0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseKernelRelease(c.release), c.expected) << c.release;
}

}  // namespace
}  // namespace vaskerel::platform
