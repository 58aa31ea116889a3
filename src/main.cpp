// Entry point: parse the command line, then hand over to the application object.
#include <cstdio>
#include <string>
#include <vector>

#include "app/helper_app.h"
#include "app/options.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto outcome = vaskerel::parseOptions(arguments);
  if (auto* failure = std::get_if<vaskerel::ParseFailure>(&outcome)) {
    const std::string line = vaskerel::usageErrorLine(failure->message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    vaskerel::platform::exitProcess(64);
  }
  vaskerel::HelperApp app;
  app.run(std::get<vaskerel::Options>(outcome));
}
