// Who a process is, as the kernel tells it: its executable and its short name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vaskerel::platform {

// Both are raw bytes (not necessarily UTF-8), empty when unavailable: the process
// is gone, or we may not look at it. Implementations may be called from any thread.
class ProcessInfoSource {
 public:
  virtual ~ProcessInfoSource() = default;

  // The full path of the process's executable.
  virtual std::string executablePath(int32_t pid) = 0;
  // The kernel's short process name.
  virtual std::string shortName(int32_t pid) = 0;
};

// Reads /proc: the target of /proc/{pid}/exe and /proc/{pid}/comm without its line feed.
class ProcProcessInfo final : public ProcessInfoSource {
 public:
  std::string executablePath(int32_t pid) override;
  std::string shortName(int32_t pid) override;
};

// The whole of a small file such as one of /proc's, read with plain system calls (no
// stream, which would bring the locale machinery into the program); nullopt when it
// cannot be opened or read.
std::optional<std::string> readSmallFile(const std::string& path);

// The one /proc reader of the program; it keeps no state.
ProcessInfoSource& procProcessInfo();

}  // namespace vaskerel::platform
