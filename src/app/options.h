// The command line: `vaskerel-audio MODE [OPTION ...]`.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vaskerel {

struct Options {
  std::string mode;
  std::optional<std::string> socketPath;
  std::optional<std::string> bundles;  // verbatim; the matcher splits it
  double interval = 2.0;
  bool request = false;
  double timeout = 120.0;
  bool microphone = false;   // capture records the default input too
  bool echoCancel = true;    // of the microphone, against the captured audio
  bool matchedOnly = false;  // capture nothing, rather than everything, while nothing matches

  bool operator==(const Options&) const = default;
};

struct ParseFailure {
  std::string message;  // without the usage suffix
  bool operator==(const ParseFailure&) const = default;
};

// --help, -h or --version: what to print on standard output before exiting with 0.
struct InfoRequest {
  std::string text;
  bool operator==(const InfoRequest&) const = default;
};

// The options, the reason they could not be read, or a request for information.
using ParseOutcome = std::variant<Options, ParseFailure, InfoRequest>;

// Takes the arguments without the program name. No side effects.
ParseOutcome parseOptions(const std::vector<std::string>& arguments);

// The one line (with its line feed) that a usage error writes to standard error.
std::string usageErrorLine(const std::string& failure);

inline constexpr const char* kUsageSuffix =
    " \u2014 usage: vaskerel-audio check | permission [--request] [--timeout 120] | detect "
    "--socket PATH [--bundles b1,b2] [--interval 2.0] | capture --socket PATH [--bundles b1,b2]";

}  // namespace vaskerel
