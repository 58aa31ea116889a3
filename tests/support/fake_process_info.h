// A process-information source that answers what the test told it, so that tests with
// made-up pids never read the names of real processes.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/process_info.h"

namespace vaskerel::testing {

// Thread-safe. Unknown pids have no path and no name, like a process that is gone.
class FakeProcessInfo final : public platform::ProcessInfoSource {
 public:
  void set(int32_t pid, std::string executablePath, std::string shortName);
  void forget(int32_t pid);

  std::string executablePath(int32_t pid) override;
  std::string shortName(int32_t pid) override;

 private:
  struct Entry {
    std::string executablePath;
    std::string shortName;
  };
  std::mutex mutex_;
  std::map<int32_t, Entry> entries_;
};

}  // namespace vaskerel::testing
