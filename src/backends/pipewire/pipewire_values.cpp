#include "backends/pipewire/pipewire_values.h"

#include <pipewire/keys.h>
#include <pipewire/permission.h>
#include <spa/utils/dict.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vaskerel::pipewire {

std::optional<uint64_t> parseSerial(std::string_view text) {
  uint64_t serial = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), serial);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || serial < 1) {
    return std::nullopt;
  }
  return serial;
}

std::string remoteSocket(std::string_view remote, const char* (*env)(const char*)) {
  std::string name(remote);
  if (name.empty()) {
    const char* fromEnv = env("PIPEWIRE_REMOTE");
    name = fromEnv != nullptr && *fromEnv != '\0' ? fromEnv : "pipewire-0";
  }
  if (name.starts_with('/')) return name;
  // PipeWire's own order of the folders that may hold the socket.
  for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
    const char* folder = env(variable);
    if (folder != nullptr && *folder != '\0')
      return std::string(variable) + "=" + folder + "/" + name;
  }
  return "XDG_RUNTIME_DIR is not set";
}

std::optional<int32_t> clientPid(const spa_dict* props, platform::ProcessTable& table,
                                 int32_t self) {
  if (props == nullptr) return std::nullopt;
  const auto socketPid = platform::parsePid(spa_dict_lookup(props, PW_KEY_SEC_PID));
  const char* api = spa_dict_lookup(props, PW_KEY_CLIENT_API);
  // Only pipewire-pulse itself speaks for other processes: a client that merely says it
  // is one of its clients is known by its own socket's pid. pipewire-pulse is the server's
  // own program under another name (a link to it, on Debian).
  const auto speaksForOthers = [&](int32_t pid) {
    return platform::runsBinary(table, pid, "pipewire") ||
           platform::runsBinary(table, pid, "pipewire-pulse");
  };
  if (api == nullptr || std::strcmp(api, "pipewire-pulse") != 0 || !socketPid ||
      !speaksForOthers(*socketPid)) {
    return socketPid;
  }
  const auto reported = platform::parsePid(spa_dict_lookup(props, PW_KEY_APP_PROCESS_ID));
  const char* binary = spa_dict_lookup(props, PW_KEY_APP_PROCESS_BINARY);
  if (!reported || binary == nullptr) return std::nullopt;
  return platform::resolveReportedPid(table, *reported, binary, self);
}

unsigned inputsForChannel(std::string_view channel) {
  static constexpr std::string_view kLeft[] = {"FL", "RL", "SL", "FLC", "TFL", "TRL", "FLW"};
  static constexpr std::string_view kRight[] = {"FR", "RR", "SR", "FRC", "TFR", "TRR", "FRW"};
  if (std::find(std::begin(kLeft), std::end(kLeft), channel) != std::end(kLeft)) {
    return kLeftInput;
  }
  if (std::find(std::begin(kRight), std::end(kRight), channel) != std::end(kRight)) {
    return kRightInput;
  }
  return kBothInputs;
}

AudioSystem::Access decideAccess(const AccessFacts& facts) {
  using Access = AudioSystem::Access;
  using Connection = AccessFacts::Connection;
  switch (facts.connection) {
    case Connection::kNoServer:
      return Access::kUnreachable;
    case Connection::kRefused:
    case Connection::kSilent:
      return Access::kDenied;
    case Connection::kConnected:
      break;
  }
  // The access module gives an unrestricted client every permission on everything.
  if (facts.ownAccess == "unrestricted") return Access::kGranted;
  constexpr uint32_t kNeeded = PW_PERM_R | PW_PERM_X;
  const auto usable = [](uint32_t permissions) { return (permissions & kNeeded) == kNeeded; };
  if (!usable(facts.linkFactory) || facts.foreignObjects.empty()) return Access::kDenied;
  return std::all_of(facts.foreignObjects.begin(), facts.foreignObjects.end(), usable)
             ? Access::kGranted
             : Access::kDenied;
}

}  // namespace vaskerel::pipewire
