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

// The environment of one case, for remoteSocket.
const std::map<std::string, std::string>* environment = nullptr;
const char* fakeEnv(const char* name) {
  const auto it = environment->find(name);
  return it == environment->end() ? nullptr : it->second.c_str();
}

TEST(PipeWireValues, RemoteSocketSaysWherePipeWireLooks) {
  using Env = std::map<std::string, std::string>;
  const struct {
    std::string_view remote;
    Env env;
    std::string socket;
  } cases[] = {
      {"", {{"XDG_RUNTIME_DIR", "/run/user/1000"}}, "XDG_RUNTIME_DIR=/run/user/1000/pipewire-0"},
      // The runtime folder of PipeWire's own comes first, and an empty one counts as unset.
      {"",
       {{"PIPEWIRE_RUNTIME_DIR", "/tmp/pw"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
       "PIPEWIRE_RUNTIME_DIR=/tmp/pw/pipewire-0"},
      {"",
       {{"PIPEWIRE_RUNTIME_DIR", ""}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
       "XDG_RUNTIME_DIR=/run/user/1000/pipewire-0"},
      {"",
       {{"PIPEWIRE_REMOTE", "other-1"}, {"XDG_RUNTIME_DIR", "/r"}},
       "XDG_RUNTIME_DIR=/r/other-1"},
      // The name asked for wins over PIPEWIRE_REMOTE; an absolute path is the socket itself.
      {"mine",
       {{"PIPEWIRE_REMOTE", "other-1"}, {"XDG_RUNTIME_DIR", "/r"}},
       "XDG_RUNTIME_DIR=/r/mine"},
      {"/srv/pw/socket", {}, "/srv/pw/socket"},
      {"", {}, "XDG_RUNTIME_DIR is not set"},
  };
  for (const auto& c : cases) {
    environment = &c.env;
    EXPECT_EQ(remoteSocket(c.remote, &fakeEnv), c.socket) << c.remote;
  }
  environment = nullptr;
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
       {Connection::kConnected, "unrestricted", kAll, {kAll, kAll}},
       Access::kGranted},
      {"unrestricted, nothing else to see",
       {Connection::kConnected, "unrestricted", kAll, {}},
       Access::kGranted},
      {"given read and use by the session manager",
       {Connection::kConnected, "flatpak", kRX, {kRX, kAll}},
       Access::kGranted},
      {"ourselves unseen, all usable",
       {Connection::kConnected, "", kAll, {kAll}},
       Access::kGranted},
      {"no link factory", {Connection::kConnected, "flatpak", 0, {kRX}}, Access::kDenied},
      {"a link factory we may only see",
       {Connection::kConnected, "restricted", PW_PERM_R, {kRX}},
       Access::kDenied},
      {"nothing of others visible", {Connection::kConnected, "flatpak", kRX, {}}, Access::kDenied},
      {"an object of others we may not use",
       {Connection::kConnected, "restricted", kRX, {kRX, PW_PERM_R}},
       Access::kDenied},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideAccess(c.facts), c.access) << c.what;
  }
}

}  // namespace
}  // namespace vaskerel::pipewire
