#include "platform/process_identity.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <set>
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

// The pids of a status file's NSpid line; none without one.
std::vector<int32_t> parseNamespacePids(std::string_view text) {
  constexpr std::string_view kField = "NSpid:";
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
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root_.c_str()), &::closedir);
  if (!dir) return pids;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (const auto pid = parseNumber(entry->d_name)) pids.push_back(*pid);
  }
  // What is kept of processes that are gone goes with them.
  const std::set<int32_t> live(pids.begin(), pids.end());
  std::lock_guard guard(lock_);
  std::erase_if(known_, [&](const auto& entry) { return !live.contains(entry.first); });
  return pids;
}

std::vector<int32_t> ProcTable::namespacePids(int32_t pid) {
  const std::string path = folderOf(pid);
  const auto before = folder(path);
  if (!before) return {};
  {
    std::lock_guard guard(lock_);
    const auto found = known_.find(pid);
    if (found != known_.end() && found->second.folder == *before) return found->second.pids;
  }
  const auto status = readSmallFile(path + "/status");
  if (!status) return {};
  auto pids = parseNamespacePids(*status);
  // Kept only when the folder read is the one looked at first.
  if (folder(path) == before) {
    std::lock_guard guard(lock_);
    known_[pid] = Known{*before, pids};
  }
  return pids;
}

std::string ProcTable::executablePath(int32_t pid) {
  const std::string path = folderOf(pid) + "/exe";
  std::array<char, 4096> target{};
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<size_t>(length) >= target.size()) return std::string();
  return std::string(target.data(), static_cast<size_t>(length));
}

std::string ProcTable::folderOf(int32_t pid) const {
  std::array<char, 16> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), pid).ptr;
  std::string path;
  path.reserve(root_.size() + 1 + static_cast<size_t>(end - digits.data()) + 8);
  path.append(root_).append("/").append(digits.data(), end);
  return path;
}

std::optional<ProcTable::Folder> ProcTable::folder(const std::string& path) const {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return Folder{status.st_ino, status.st_ctim};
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
