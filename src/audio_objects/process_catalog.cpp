#include "audio_objects/process_catalog.h"

#include <tuple>
#include <unordered_set>

#include "audio_objects/properties.h"
#include "platform/unicode.h"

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

ProcessCatalog::ProcessCatalog(AudioHardware& hardware, platform::ProcessInfoSource& processInfo)
    : hardware_(hardware), processInfo_(processInfo) {}

Expected<std::vector<AudioProcess>> ProcessCatalog::list(bool refreshState) {
  const Expected<std::vector<AudioObjectID>> objects =
      readObjectList(hardware_, kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  if (!objects) {
    return HelperError{"process_list", objects.error().status,
                       "kAudioHardwarePropertyProcessObjectList failed"};
  }

  std::unordered_set<AudioObjectID> seen;
  std::vector<AudioProcess> processes;
  processes.reserve(objects->size());
  for (AudioObjectID object : *objects) {
    seen.insert(object);
    auto cached = cache_.find(object);
    if (cached == cache_.end()) {
      std::optional<AudioProcess> identity = readIdentity(object);
      if (!identity) continue;
      cached = cache_.emplace(object, std::move(*identity)).first;
    }
    AudioProcess process = cached->second;
    if (refreshState) {
      process.input = isRunning(hardware_, object, kAudioProcessPropertyIsRunningInput);
      process.output = isRunning(hardware_, object, kAudioProcessPropertyIsRunningOutput);
    }
    processes.push_back(std::move(process));
  }
  std::erase_if(cache_, [&](const auto& entry) { return !seen.contains(entry.first); });
  return processes;
}

std::optional<AudioProcess> ProcessCatalog::readIdentity(AudioObjectID object) {
  // All bits set, so that a read that fills nothing gives the pid -1.
  const Expected<uint32_t> rawPID =
      readScalar<uint32_t>(hardware_, object, kAudioProcessPropertyPID, UINT32_MAX);
  if (!rawPID) return std::nullopt;
  const auto pid = static_cast<int32_t>(*rawPID);
  if (pid < 1) return std::nullopt;

  AudioProcess process;
  process.objectID = object;
  process.pid = pid;
  process.bundleID = readString(hardware_, object, kAudioProcessPropertyBundleID).value_or("");
  std::tie(process.executable, process.shortName) = executableInfo(processInfo_, pid);
  // No running-application registry on Linux: the name comes from the fallbacks.
  process.displayName = !process.executable.empty() ? process.executable : process.shortName;
  return process;
}

}  // namespace vaskerel
