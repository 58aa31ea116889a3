#include "backends/pipewire/pipewire_values.h"

#include <gtest/gtest.h>
#include <pipewire/keys.h>
#include <pipewire/permission.h>
#include <spa/utils/dict.h>

#include <map>
#include <set>

namespace vaskerel::pipewire {
namespace {

TEST(PipeWireValues, SerialsAreWholeNumbersFromOne) {
  const struct {
    std::string_view text;
    std::optional<uint64_t> serial;
  } cases[] = {{"42", 42},         {"4294967296", 4294967296}, {"0", std::nullopt},
               {"", std::nullopt}, {"-1", std::nullopt},       {"7x", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(parseSerial(c.text), c.serial) << c.text;
  }
}

// Processes by pid: their pids from our namespace inward, and their executables.
class FakeProcesses final : public platform::ProcessTable {
 public:
  struct Process {
    std::vector<int32_t> namespacePids;
    std::string executable;
  };
  explicit FakeProcesses(std::map<int32_t, Process> processes) : processes_(std::move(processes)) {}
  std::vector<int32_t> processIds() override {
    std::vector<int32_t> pids;
    for (const auto& [pid, process] : processes_)
      pids.push_back(pid);
    return pids;
  }
  std::vector<int32_t> namespacePids(int32_t pid) override {
    const auto it = processes_.find(pid);
    return it == processes_.end() ? std::vector<int32_t>{} : it->second.namespacePids;
  }
  std::string executablePath(int32_t pid) override {
    const auto it = processes_.find(pid);
    return it == processes_.end() ? std::string() : it->second.executable;
  }

 private:
  std::map<int32_t, Process> processes_;
};

TEST(PipeWireValues, AClientIsKnownByItsPidInOurNamespace) {
  constexpr int32_t kSelf = 10;
  constexpr const char* kPulse = "pipewire-pulse";
  FakeProcesses processes({{kSelf, {{kSelf}, "/usr/bin/vaskerel-audio"}},
                           {77, {{77}, "/usr/bin/pipewire"}},  // pipewire-pulse, a link
                           {100, {{100}, "/usr/bin/zoom"}},
                           {200, {{200, 1}, "/app/zoom"}},
                           {300, {{300}, "/usr/bin/firefox"}}});
  const struct {
    const char* what;
    std::vector<spa_dict_item> props;
    std::optional<int32_t> pid;
  } cases[] = {
      {"native: the server's word, not the claim",
       {{PW_KEY_SEC_PID, "300"}, {PW_KEY_APP_PROCESS_ID, "1"}},
       300},
      {"native without the server's word", {{PW_KEY_APP_PROCESS_ID, "100"}}, std::nullopt},
      {"our own native client", {{PW_KEY_SEC_PID, "10"}}, kSelf},
      {"pulse: the claim, checked",
       {{PW_KEY_CLIENT_API, kPulse},
        {PW_KEY_SEC_PID, "77"},
        {PW_KEY_APP_PROCESS_ID, "100"},
        {PW_KEY_APP_PROCESS_BINARY, "zoom"}},
       100},
      {"pulse, sandboxed",
       {{PW_KEY_CLIENT_API, kPulse},
        {PW_KEY_SEC_PID, "77"},
        {PW_KEY_APP_PROCESS_ID, "1"},
        {PW_KEY_APP_PROCESS_BINARY, "zoom"}},
       200},
      {"pulse, claiming a stranger's pid",
       {{PW_KEY_CLIENT_API, kPulse},
        {PW_KEY_SEC_PID, "77"},
        {PW_KEY_APP_PROCESS_ID, "300"},
        {PW_KEY_APP_PROCESS_BINARY, "zoom"}},
       std::nullopt},
      {"pulse, claiming to be us",
       {{PW_KEY_CLIENT_API, kPulse},
        {PW_KEY_SEC_PID, "77"},
        {PW_KEY_APP_PROCESS_ID, "10"},
        {PW_KEY_APP_PROCESS_BINARY, "vaskerel-audio"}},
       std::nullopt},
      {"native, saying it is a pulse client for another process",
       {{PW_KEY_CLIENT_API, kPulse},
        {PW_KEY_SEC_PID, "300"},
        {PW_KEY_APP_PROCESS_ID, "100"},
        {PW_KEY_APP_PROCESS_BINARY, "zoom"}},
       300},
      {"pulse without a binary",
       {{PW_KEY_CLIENT_API, kPulse}, {PW_KEY_SEC_PID, "77"}, {PW_KEY_APP_PROCESS_ID, "100"}},
       std::nullopt},
      {"pulse without a pid",
       {{PW_KEY_CLIENT_API, kPulse}, {PW_KEY_SEC_PID, "77"}, {PW_KEY_APP_PROCESS_BINARY, "zoom"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    const spa_dict dict = SPA_DICT_INIT(c.props.data(), static_cast<uint32_t>(c.props.size()));
    EXPECT_EQ(clientPid(&dict, processes, kSelf), c.pid) << c.what;
  }
  EXPECT_EQ(clientPid(nullptr, processes, kSelf), std::nullopt);
}

TEST(PipeWireValues, ChannelsFeedTheMatchingInputs) {
  const struct {
    const char* channel;
    unsigned inputs;
  } cases[] = {{"FL", kLeftInput},    {"RL", kLeftInput},   {"SL", kLeftInput},
               {"FR", kRightInput},   {"RR", kRightInput},  {"SR", kRightInput},
               {"MONO", kBothInputs}, {"FC", kBothInputs},  {"LFE", kBothInputs},
               {"", kBothInputs},     {"AUX3", kBothInputs}};
  for (const auto& c : cases) {
    EXPECT_EQ(inputsForChannel(c.channel), c.inputs) << c.channel;
  }
}

TEST(PipeWireValues, ProcessIdsNameAClientOfOneConnection) {
  const struct {
    uint64_t connection;
    uint64_t serial;
    bool fits;
  } cases[] = {{1, 1, true},
               {1, 42, true},
               {2, 42, true},
               {(uint64_t{1} << 23) - 1, (uint64_t{1} << 40) - 1, true},
               {0, 42, false},
               {1, 0, false},
               {1, uint64_t{1} << 40, false},
               {uint64_t{1} << 23, 1, false}};
  std::set<uint64_t> seen;
  for (const auto& c : cases) {
    const uint64_t id = processId(c.connection, c.serial);
    if (!c.fits) {
      EXPECT_EQ(id, 0u) << c.connection << "/" << c.serial;
      continue;
    }
    EXPECT_TRUE(seen.insert(id).second) << c.connection << "/" << c.serial;
    EXPECT_EQ(splitProcessId(id), (ProcessKey{c.connection, c.serial}));
  }
  // The same serial after a restart is another id, and a bare serial names nobody.
  EXPECT_NE(processId(1, 42), processId(2, 42));
  for (const uint64_t bare : {uint64_t{0}, uint64_t{42}, ~uint64_t{0}}) {
    EXPECT_EQ(splitProcessId(bare), std::nullopt) << bare;
  }
}

TEST(PipeWireValues, AccessFollowsWhatTheServerLetsUsDo) {
  using Access = AudioSystem::Access;
  using Connection = AccessFacts::Connection;
  constexpr uint32_t kAll = PW_PERM_RWX | PW_PERM_M;
  constexpr uint32_t kRX = PW_PERM_R | PW_PERM_X;
  const struct {
    const char* what;
    AccessFacts facts;
    Access access;
  } cases[] = {
      {"no server", {Connection::kNoServer, "", 0, {}}, Access::kUnreachable},
      {"turned away", {Connection::kRefused, "", 0, {}}, Access::kDenied},
      {"held without permissions", {Connection::kSilent, "", 0, {}}, Access::kDenied},
      {"unrestricted",
       {Connection::kAnswered, "unrestricted", kAll, {kAll, kAll}},
       Access::kGranted},
      {"unrestricted, nothing else to see",
       {Connection::kAnswered, "unrestricted", kAll, {}},
       Access::kGranted},
      {"given read and use by the session manager",
       {Connection::kAnswered, "flatpak", kRX, {kRX, kAll}},
       Access::kGranted},
      {"ourselves unseen, all usable", {Connection::kAnswered, "", kAll, {kAll}}, Access::kGranted},
      {"no link factory", {Connection::kAnswered, "flatpak", 0, {kRX}}, Access::kDenied},
      {"a link factory we may only see",
       {Connection::kAnswered, "restricted", PW_PERM_R, {kRX}},
       Access::kDenied},
      {"nothing of others visible", {Connection::kAnswered, "flatpak", kRX, {}}, Access::kDenied},
      {"an object of others we may not use",
       {Connection::kAnswered, "restricted", kRX, {kRX, PW_PERM_R}},
       Access::kDenied},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideAccess(c.facts), c.access) << c.what;
  }
}

}  // namespace
}  // namespace vaskerel::pipewire
