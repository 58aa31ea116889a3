#include "platform/process_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace vaskerel::platform {
namespace {

std::string procPath(int32_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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
  const FileDescriptor file(::open(procPath(pid, "comm").c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return {};
  std::string name;
  std::array<char, 64> buffer{};
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    name.append(buffer.data(), static_cast<size_t>(n));
  }
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

ProcessInfoSource& procProcessInfo() {
  static ProcProcessInfo source;
  return source;
}

}  // namespace vaskerel::platform
