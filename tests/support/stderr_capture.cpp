#include "support/stderr_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace vaskerel::testing {

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  file_ = ::memfd_create("stderr-capture", MFD_CLOEXEC);
  saved_ = ::dup(2);
  if (file_ < 0 || saved_ < 0 || ::dup2(file_, 2) < 0) throw std::runtime_error("stderr capture");
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  ::close(file_);
}

std::string StderrCapture::text() const {
  std::fflush(stderr);
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(file_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

}  // namespace vaskerel::testing
