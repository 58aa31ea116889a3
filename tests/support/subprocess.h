// Runs the real program as a child process and collects what it writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vaskerel::testing {

struct ProcessResult {
  int exitStatus = -1;  // the exit code, or -1 when the child did not exit normally
  int termSignal = 0;   // the signal that ended it, or 0
  std::string out;
  std::string err;
};

// A running child with its standard output and error on pipes.
class ChildProcess {
 public:
  // argv[0] is the program. `env` entries "NAME=value" set a variable, replacing an
  // inherited one; a bare "NAME" removes it; of two entries for one name the later wins.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;

  // Reads both pipes until the child closes them and reaps it; kills it (SIGKILL) if
  // it has not ended within the timeout, which the result then shows.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Reads standard error until it holds `text` or the timeout passes; returns what was read.
  bool waitForStderr(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void pump(int timeoutMs);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<ProcessResult> result_;
};

// The program under test: this tree's, or the one that VASKEREL_TEST_HELPER names (the
// package tests run some of the same cases against a Release build).
std::string helperBinary();

// Starts the program under test with `args` and waits for it.
ProcessResult runHelper(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {});

}  // namespace vaskerel::testing
