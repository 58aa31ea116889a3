#include "app/options.h"

#include <locale.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "messaging/event.h"
#include "protocol/names.h"

namespace vaskerel {
namespace {

// strtod in the POSIX locale, whatever the environment says.
std::optional<double> parseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  switch (text.front()) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return std::nullopt;
    default:
      break;
  }
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  if (cLocale == locale_t{}) return std::nullopt;
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, cLocale);
  if (end != text.c_str() + text.size()) return std::nullopt;  // also catches an embedded NUL
  return value;
}

std::optional<double> parseSeconds(const std::string& text, double low, double high) {
  auto value = parseNumber(text);
  if (!value || !std::isfinite(*value) || *value < low || *value > high) return std::nullopt;
  return value;
}

constexpr const char* kModes = "check | permission | detect | capture";

constexpr const char* kHelpText =
    "usage: vaskerel-audio MODE [OPTION ...]\n"
    "\n"
    "  check                          whether this machine can capture other applications'\n"
    "                                 audio: one JSON line\n"
    "  permission [--request] [--timeout SECONDS]\n"
    "                                 whether this program may: one JSON line\n"
    "  detect --socket PATH [--bundles LIST] [--interval SECONDS]\n"
    "                                 reports over the socket which meeting applications\n"
    "                                 use audio\n"
    "  capture --socket PATH [--bundles LIST] [--matched-only]\n"
    "          [--microphone [--echo-cancel on|off]]\n"
    "                                 streams their audio over the socket: 16 kHz mono\n"
    "                                 16-bit frames between JSON events\n"
    "\n"
    "  --bundles LIST   comma-separated applications (default: the built-in meeting\n"
    "                   applications)\n"
    "  --matched-only   while no application matches, capture nothing, rather than all\n"
    "                   system audio\n"
    "  --microphone     record the default input too\n"
    "  -h, --help       this text\n"
    "  --version        the program's version\n"
    "\n"
    "See vaskerel-audio(1).\n";

// --help and -h anywhere an option may stand, or in the mode's place; --help wins over
// --version. The values of options are not looked at, so `--bundles -h` is no request.
std::optional<InfoRequest> infoRequest(const std::vector<std::string>& args) {
  static const std::vector<std::string> kTakesValue = {"--socket", "--bundles", "--interval",
                                                       "--timeout", "--echo-cancel"};
  bool version = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--help" || word == "-h") return InfoRequest{kHelpText};
    if (word == "--version") version = true;
    if (i > 0 && std::find(kTakesValue.begin(), kTakesValue.end(), word) != kTakesValue.end()) {
      ++i;
    }
  }
  if (version) return InfoRequest{std::string("vaskerel-audio ") + VASKEREL_VERSION + "\n"};
  return std::nullopt;
}

}  // namespace

ParseOutcome parseOptions(const std::vector<std::string>& arguments) {
  std::vector<std::string> args;
  for (const auto& argument : arguments) {
    if (argument.rfind(protocol::kLauncherArgumentPrefix, 0) != 0) args.push_back(argument);
  }
  if (args.empty()) return ParseFailure{std::string("missing mode: ") + kModes};
  if (auto info = infoRequest(args)) return *info;

  Options options;
  options.mode = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    const std::string* value = i + 1 < args.size() ? &args[i + 1] : nullptr;
    if (word == "--socket") {
      if (!value) return ParseFailure{"--socket needs a path"};
      options.socketPath = *value;
      ++i;
    } else if (word == "--bundles") {
      if (!value) return ParseFailure{"--bundles needs a comma-separated list"};
      options.bundles = *value;
      ++i;
    } else if (word == "--interval") {
      auto seconds = value ? parseSeconds(*value, 0.1, 3600) : std::nullopt;
      if (!seconds) return ParseFailure{"--interval needs seconds between 0.1 and 3600"};
      options.interval = *seconds;
      ++i;
    } else if (word == "--request") {
      options.request = true;
    } else if (word == "--timeout") {
      auto seconds = value ? parseSeconds(*value, 1, 600) : std::nullopt;
      if (!seconds) return ParseFailure{"--timeout needs seconds between 1 and 600"};
      options.timeout = *seconds;
      ++i;
    } else if (word == "--microphone") {
      options.microphone = true;
    } else if (word == "--matched-only") {
      options.matchedOnly = true;
    } else if (word == "--echo-cancel") {
      if (!value || (*value != "on" && *value != "off")) {
        return ParseFailure{"--echo-cancel needs on or off"};
      }
      options.echoCancel = *value == "on";
      ++i;
    } else {
      return ParseFailure{"unknown argument " + word};
    }
  }

  if (options.mode == "check" || options.mode == "permission") return options;
  if (options.mode == "detect" || options.mode == "capture") {
    if (!options.socketPath) return ParseFailure{options.mode + " needs --socket PATH"};
    return options;
  }
  return ParseFailure{"unknown mode " + options.mode + ": " + kModes};
}

std::string usageErrorLine(const std::string& failure) {
  const Event event{
      {"event", "error"}, {"stage", "args"}, {"status", 0}, {"message", failure + kUsageSuffix}};
  return jsonLine(event) + "\n";
}

}  // namespace vaskerel
