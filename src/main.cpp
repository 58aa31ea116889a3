// Entry point: parse the command line, then hand over to the application object.
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/audio_choice.h"
#include "app/helper_app.h"
#include "app/options.h"
#include "platform/process.h"
#include "platform/queue.h"

int main(int argc, char** argv) {
  using namespace vaskerel;
  // Fixed thresholds turn off glibc's adaptive ones. Freeing a large mapped block (a tap's
  // stream frees several when a rebuild or a server restart replaces it) would otherwise
  // raise the mapping threshold, so that the next stream's blocks come from an arena that
  // keeps their pages: resident memory stepped up by megabytes after the first rebuild.
  constexpr int kLargeBlockBytes = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
  mallopt(M_TRIM_THRESHOLD, kLargeBlockBytes);
  // One arena for every thread. glibc gives each new thread that allocates an arena of its
  // own, and every arena keeps the pages that it once used: the audio server's threads
  // allocate little, rarely, and none of it in real time, yet their arenas cost a capture
  // about a third of a MiB of resident memory.
  mallopt(M_ARENA_MAX, 1);
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto outcome = parseOptions(arguments);
  if (auto* failure = std::get_if<ParseFailure>(&outcome)) {
    const std::string line = usageErrorLine(failure->message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    platform::exitProcess(64);
  }
  if (auto* info = std::get_if<InfoRequest>(&outcome)) {
    std::fwrite(info->text.data(), 1, info->text.size(), stdout);
    platform::exitProcess(0);
  }
  // PipeWire or PulseAudio, whichever responds first; chosen on the first call that needs a
  // server, so check never reaches one.
  const auto audio = makeChosenAudioSystem(systemAudioBackends());
  platform::MainQueue mainQueue;
  auto app =
      HelperApp::make({*audio, platform::procProcessInfo(), mainQueue, platform::exitProcess});
  app->run(std::get<Options>(outcome));
  platform::exitProcess(0);  // not reached: every mode ends in exitProcess
}
