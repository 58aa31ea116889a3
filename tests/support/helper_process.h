// The real program in a streaming mode, connected to a test parent.
#pragma once

#include <string>
#include <vector>

#include "support/frames.h"
#include "support/subprocess.h"

namespace vaskerel::testing {

// The environment that keeps the program to the audio servers named after it: `runtime`
// is an empty folder of the test's, so no server answers there, and libpulse keeps its
// cookie in it, not in the user's home.
std::vector<std::string> privateAudioEnvironment(const std::string& runtime);

class HelperProcess {
 public:
  // Starts `vaskerel-audio mode --socket <parent's socket> extra...` and accepts its
  // connection. The program's audio system is private to the test: an empty runtime
  // folder, so no server, unless `environment` names one.
  HelperProcess(const std::string& mode, const std::vector<std::string>& extra = {},
                std::vector<std::string> environment = {});

  int socket() const { return socket_; }  // the parent's end; -1 if the helper never connected
  ChildProcess& child() { return *child_; }
  TestParent& parent() { return parent_; }

 private:
  TestParent parent_;
  std::string runtime_;
  std::unique_ptr<ChildProcess> child_;
  int socket_ = -1;
};

}  // namespace vaskerel::testing
