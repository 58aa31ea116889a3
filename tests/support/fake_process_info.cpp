#include "support/fake_process_info.h"

namespace vaskerel::testing {

void FakeProcessInfo::set(int32_t pid, std::string executablePath, std::string shortName) {
  const std::lock_guard lock(mutex_);
  entries_[pid] = {std::move(executablePath), std::move(shortName)};
}

void FakeProcessInfo::forget(int32_t pid) {
  const std::lock_guard lock(mutex_);
  entries_.erase(pid);
}

std::string FakeProcessInfo::executablePath(int32_t pid) {
  const std::lock_guard lock(mutex_);
  const auto entry = entries_.find(pid);
  return entry == entries_.end() ? std::string() : entry->second.executablePath;
}

std::string FakeProcessInfo::shortName(int32_t pid) {
  const std::lock_guard lock(mutex_);
  const auto entry = entries_.find(pid);
  return entry == entries_.end() ? std::string() : entry->second.shortName;
}

}  // namespace vaskerel::testing
