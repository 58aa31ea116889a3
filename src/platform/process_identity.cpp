#include "platform/process_identity.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#include "platform/process_info.h"

namespace vaskerel::platform {
namespace {

std::optional<int32_t> parseNumber(std::string_view text) {
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<int32_t> parsePid(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* end = text + std::strlen(text);
  int32_t pid = 0;
  auto [ptr, ec] = std::from_chars(text, end, pid);
  if (ec != std::errc() || ptr != end || pid < 1) return std::nullopt;
  return pid;
}

bool runsBinary(ProcessTable& table, int32_t pid, std::string_view binary) {
  std::string path = table.executablePath(pid);
  // The kernel marks an executable replaced on disk since the process started.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  if (path.empty()) return false;
  return std::string_view(path).substr(path.rfind('/') + 1) == binary;
}

std::vector<int32_t> ProcTable::processIds() {
  std::vector<int32_t> pids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root_, error)) {
    if (const auto pid = parseNumber(entry.path().filename().native())) pids.push_back(*pid);
  }
  return pids;
}

std::vector<int32_t> ProcTable::namespacePids(int32_t pid) {
  const auto status = readSmallFile((root_ / std::to_string(pid) / "status").string());
  if (!status) return {};
  constexpr std::string_view kField = "NSpid:";
  std::string_view text = *status;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with(kField)) continue;
    line.remove_prefix(kField.size());
    std::vector<int32_t> pids;
    for (;;) {
      const size_t first = line.find_first_not_of(" \t");
      if (first == std::string_view::npos) return pids;
      line.remove_prefix(first);
      const size_t length = std::min(line.find_first_of(" \t"), line.size());
      const auto value = parseNumber(line.substr(0, length));
      if (!value) return {};
      pids.push_back(*value);
      line.remove_prefix(length);
    }
  }
  return {};
}

std::string ProcTable::executablePath(int32_t pid) {
  std::error_code error;
  const auto target = std::filesystem::read_symlink(root_ / std::to_string(pid) / "exe", error);
  return error ? std::string() : target.string();
}

ProcessTable& procTable() {
  static ProcTable table;
  return table;
}

std::optional<int32_t> resolveReportedPid(ProcessTable& table, int32_t reported,
                                          std::string_view binary, int32_t self) {
  if (reported < 1 || binary.empty()) return std::nullopt;
  std::optional<int32_t> found;
  bool ambiguous = false;
  const auto consider = [&](int32_t pid) {
    if (found && *found != pid) ambiguous = true;
    found = pid;
  };
  if (!table.namespacePids(reported).empty() && runsBinary(table, reported, binary))
    consider(reported);
  // Inside a sandbox a process knows itself by its innermost pid only.
  for (const int32_t pid : table.processIds()) {
    const auto pids = table.namespacePids(pid);
    if (pids.size() >= 2 && pids.back() == reported && runsBinary(table, pid, binary))
      consider(pid);
  }
  if (ambiguous || !found || *found == self) return std::nullopt;
  return found;
}

}  // namespace vaskerel::platform
