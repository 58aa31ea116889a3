#include "audio_objects/process_catalog.h"

#include <tuple>
#include <unordered_set>

#include "platform/unicode.h"
#include "protocol/messages.h"
#include "protocol/names.h"

namespace vaskerel {
namespace {

// "/usr/bin/zoom" -> "zoom", "/opt/app/" -> "app", "/" -> "/".
std::string lastPathComponent(std::string_view path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return path.empty() ? "" : "/";
  path = path.substr(0, end + 1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string cStringField(std::string_view bytes) {
  return platform::validUTF8(bytes.substr(0, bytes.find('\0')));
}

std::pair<std::string, std::string> executableInfo(platform::ProcessInfoSource& processInfo,
                                                   int32_t pid) {
  return {lastPathComponent(cStringField(processInfo.executablePath(pid))),
          cStringField(processInfo.shortName(pid))};
}

ProcessCatalog::ProcessCatalog(AudioSystem& audio, platform::ProcessInfoSource& processInfo)
    : audio_(audio), processInfo_(processInfo) {}

Expected<std::vector<AudioProcess>> ProcessCatalog::list() {
  auto clients = audio_.processes();
  if (!clients) {
    return HelperError{protocol::stage::kProcessList, clients.error().status,
                       protocol::listFailedMessage(clients.error())};
  }

  std::unordered_set<uint64_t> seen;
  std::vector<AudioProcess> processes;
  processes.reserve(clients->size());
  for (const ServerProcess& client : *clients) {
    if (client.pid < 1) continue;
    seen.insert(client.id);
    auto cached = cache_.find(client.id);
    // A client keeps its pid for life; one with another pid is another client.
    if (cached == cache_.end() || cached->second.pid != client.pid) {
      AudioProcess identity{.id = client.id, .pid = client.pid, .bundleID = client.appId};
      std::tie(identity.executable, identity.shortName) = executableInfo(processInfo_, client.pid);
      // No running-application registry on Linux: the name comes from the fallbacks.
      identity.displayName =
          !identity.executable.empty() ? identity.executable : identity.shortName;
      cached = cache_.insert_or_assign(client.id, std::move(identity)).first;
    }
    AudioProcess process = cached->second;
    process.bundleID = client.appId;
    process.input = client.input;
    process.output = client.output;
    processes.push_back(std::move(process));
  }
  std::erase_if(cache_, [&](const auto& entry) { return !seen.contains(entry.first); });
  return processes;
}

}  // namespace vaskerel
