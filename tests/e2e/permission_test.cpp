// permission on the private headless instance that CTest starts for this suite.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/helper_run.h"
#include "support/subprocess.h"

namespace vaskerel::testing {
namespace {

using PermissionOnPipeWire = SharedServerTest;

// The program asks the server it runs on; --request changes nothing.
TEST_F(PermissionOnPipeWire, AnUnrestrictedClientIsGranted) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"permission"}, {"permission", "--request", "--timeout", "1"}}) {
    auto result = runHelper(
        args, {"PIPEWIRE_RUNTIME_DIR=" + runtime, "XDG_RUNTIME_DIR=" + runtime, "PIPEWIRE_REMOTE"});
    EXPECT_EQ(result.exitStatus, 0);
    Event line = Event::parse(result.out);
    line.erase("pid");
    EXPECT_EQ(line, (Event{{"asked", false}, {"protocol", 1}, {"system_audio", "granted"}}));
  }
}

}  // namespace
}  // namespace vaskerel::testing
