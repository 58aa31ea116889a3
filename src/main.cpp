// Entry point: parse the command line, then hand over to the application object.
#include <cstdio>
#include <string>
#include <vector>

#include "app/helper_app.h"
#include "app/options.h"
#include "backends/pipewire/pipewire_audio_hardware.h"
#include "platform/process.h"
#include "platform/queue.h"

int main(int argc, char** argv) {
  using namespace vaskerel;
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto outcome = parseOptions(arguments);
  if (auto* failure = std::get_if<ParseFailure>(&outcome)) {
    const std::string line = usageErrorLine(failure->message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    platform::exitProcess(64);
  }
  // Connects on its first use only: check and permission never reach the audio system.
  const auto audio = makePipeWireAudioHardware();
  platform::MainQueue mainQueue;
  auto app =
      HelperApp::make({*audio, platform::procProcessInfo(), mainQueue, platform::exitProcess});
  app->run(std::get<Options>(outcome));
  platform::exitProcess(0);  // not reached: every mode ends in exitProcess
}
