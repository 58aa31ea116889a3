#include "support/helper_process.h"

#include <sys/stat.h>

namespace vaskerel::testing {

std::vector<std::string> privateAudioEnvironment(const std::string& runtime) {
  // A configuration folder or cookie named by the user's environment would take precedence.
  return {"XDG_RUNTIME_DIR=" + runtime,
          "PIPEWIRE_RUNTIME_DIR=" + runtime,
          "PIPEWIRE_REMOTE",
          "PULSE_SERVER=unix:" + runtime + "/pulse/native",
          "PULSE_CLIENTCONFIG=" + runtime + "/client.conf",
          "HOME=" + runtime,
          "XDG_CONFIG_HOME",
          "PULSE_COOKIE"};
}

HelperProcess::HelperProcess(const std::string& mode, const std::vector<std::string>& extra,
                             std::vector<std::string> environment) {
  runtime_ = parent_.folder() + "/runtime";
  ::mkdir(runtime_.c_str(), 0700);
  // No audio server lives here: the program never reaches the user's own, PipeWire or
  // PulseAudio.
  const auto isolated = privateAudioEnvironment(runtime_);
  environment.insert(environment.begin(), isolated.begin(), isolated.end());
  std::vector<std::string> argv{helperBinary(), mode, "--socket", parent_.socketPath()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  child_ = std::make_unique<ChildProcess>(argv, environment);
  socket_ = parent_.accept();
}

}  // namespace vaskerel::testing
