// Who a process really is: its pid in our own pid namespace, found from what a client says
// about itself (a pid that may be one inside a sandbox, and its executable's file name).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vaskerel::platform {

// What the kernel tells about the processes we can see. Answers are empty when a process
// is gone or may not be looked at.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  virtual std::vector<int32_t> processIds() = 0;
  // Its pid in each pid namespace, ours first and its own last (the NSpid line).
  virtual std::vector<int32_t> namespacePids(int32_t pid) = 0;
  // The full path of its executable.
  virtual std::string executablePath(int32_t pid) = 0;
};

// Reads a proc file system mounted at `root`. A process's namespace pids never change, and
// a claim is checked against every process: they are read once per process and kept while
// its folder is the same one (a pid that another process took has a folder of its own).
// Any thread.
class ProcTable final : public ProcessTable {
 public:
  explicit ProcTable(std::filesystem::path root = "/proc") : root_(root.string()) {}

  std::vector<int32_t> processIds() override;
  std::vector<int32_t> namespacePids(int32_t pid) override;
  std::string executablePath(int32_t pid) override;

 private:
  // Who a process folder is: its inode and change time.
  struct Folder {
    ino_t inode = 0;
    timespec changed{};
    bool operator==(const Folder& other) const {
      return inode == other.inode && changed.tv_sec == other.changed.tv_sec &&
             changed.tv_nsec == other.changed.tv_nsec;
    }
  };
  struct Known {
    Folder folder;
    std::vector<int32_t> pids;
  };

  std::string folderOf(int32_t pid) const;
  std::optional<Folder> folder(const std::string& path) const;

  const std::string root_;
  std::mutex lock_;  // guards known_
  std::unordered_map<int32_t, Known> known_;
};

// The system's /proc; it keeps no state.
ProcessTable& procTable();

// A pid as a client reports it: decimal digits only, at least 1; absent otherwise.
std::optional<int32_t> parsePid(const char* text);

// Whether the process runs the executable with file name `binary`.
bool runsBinary(ProcessTable& table, int32_t pid, std::string_view binary);

// The pid in our namespace of the one process that runs `binary` (a file name) and calls
// itself `reported`: the process with that pid, or one whose innermost pid it is, inside a
// pid namespace of its own. Absent when no process or more than one fits, and when it
// would be `self`: a claim never makes us, or a process that runs something else, a match.
std::optional<int32_t> resolveReportedPid(ProcessTable& table, int32_t reported,
                                          std::string_view binary, int32_t self);

}  // namespace vaskerel::platform
