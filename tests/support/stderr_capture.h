// Captures what this process writes to standard error while it is alive.
#pragma once

#include <string>

namespace vaskerel::testing {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string text() const;

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace vaskerel::testing
