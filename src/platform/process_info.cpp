#include "platform/process_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "platform/unique_fd.h"

namespace vaskerel::platform {
namespace {

std::string procPath(int32_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

}  // namespace

std::string ProcProcessInfo::executablePath(int32_t pid) {
  if (pid < 1) return {};
  const std::string link = procPath(pid, "exe");
  // A link's length is unknown up front; a result that fills the buffer may be cut short.
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    if (buffer.size() >= 65536) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::string ProcProcessInfo::shortName(int32_t pid) {
  if (pid < 1) return {};
  std::string name = readSmallFile(procPath(pid, "comm")).value_or(std::string());
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::optional<std::string> readSmallFile(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string text;
  std::array<char, 512> buffer{};
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer.data(), static_cast<size_t>(n));
  }
}

ProcessInfoSource& procProcessInfo() {
  static ProcProcessInfo source;
  return source;
}

}  // namespace vaskerel::platform
