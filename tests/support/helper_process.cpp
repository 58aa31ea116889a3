#include "support/helper_process.h"

#include <sys/stat.h>

namespace vaskerel::testing {

HelperProcess::HelperProcess(const std::string& mode, const std::vector<std::string>& extra,
                             std::vector<std::string> environment) {
  runtime_ = parent_.folder() + "/runtime";
  ::mkdir(runtime_.c_str(), 0700);
  // No audio server lives here: the program never reaches the user's own, PipeWire or
  // PulseAudio, and libpulse keeps its cookie in this home, not the user's (a configuration
  // folder or cookie named by the user's environment would take precedence).
  environment.insert(environment.begin(),
                     {"XDG_RUNTIME_DIR=" + runtime_, "PIPEWIRE_RUNTIME_DIR=" + runtime_,
                      "PIPEWIRE_REMOTE", "PULSE_SERVER=unix:" + runtime_ + "/pulse/native",
                      "PULSE_CLIENTCONFIG=" + runtime_ + "/client.conf", "HOME=" + runtime_,
                      "XDG_CONFIG_HOME", "PULSE_COOKIE"});
  std::vector<std::string> argv{VASKEREL_BINARY, mode, "--socket", parent_.socketPath()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  child_ = std::make_unique<ChildProcess>(argv, environment);
  socket_ = parent_.accept();
}

}  // namespace vaskerel::testing
