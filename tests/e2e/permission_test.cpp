// permission on the private headless servers that CTest starts for this suite.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/helper_run.h"
#include "support/subprocess.h"

namespace vaskerel::testing {
namespace {

using Permission = OnEachServer;

// The program asks the server it runs on; --request changes nothing.
TEST_P(Permission, AnUnrestrictedClientIsGranted) {
  TempDir emptyRuntime;
  auto environment = privateAudioEnvironment(emptyRuntime.path().string());
  for (const auto& entry : server().programEnvironment())
    environment.push_back(entry);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"permission"}, {"permission", "--request", "--timeout", "1"}}) {
    auto result = runHelper(args, environment);
    EXPECT_EQ(result.exitStatus, 0);
    Event line = Event::parse(result.out);
    line.erase("pid");
    EXPECT_EQ(line, (Event{{"asked", false}, {"protocol", 1}, {"system_audio", "granted"}}));
    EXPECT_NE(result.err.find("audio server: " + serverName(kind) + "\n"), std::string::npos)
        << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, Permission, kBothServers, serverTestName);

}  // namespace
}  // namespace vaskerel::testing
