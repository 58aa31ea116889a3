#include "audio_objects/matcher.h"

#include <string_view>

#include "platform/own_process.h"
#include "platform/unicode.h"

namespace vaskerel {
namespace {

std::string normalised(std::string_view piece) {
  return platform::encodeUTF8(
      platform::lowercased(platform::trimmedSpaces(platform::decodeUTF8(piece))));
}

}  // namespace

Matcher::Matcher(std::optional<std::string> csv) {
  std::vector<std::string_view> pieces;
  if (!csv) {
    pieces.assign(kDefaultBundles.begin(), kDefaultBundles.end());
  } else {
    std::string_view rest = *csv;
    for (;;) {
      const size_t comma = rest.find(',');
      pieces.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (std::string_view piece : pieces) {
    std::string entry = normalised(piece);
    if (!entry.empty()) entries_.push_back(std::move(entry));
  }
}

bool Matcher::matches(const AudioProcess& process) const {
  if (process.pid == ownPID()) return false;
  const std::string bundleID = platform::lowercased(process.bundleID);
  const std::string executable = platform::lowercased(process.executable);
  const std::string shortName = platform::lowercased(process.shortName);
  for (const std::string& entry : entries_) {
    if (!bundleID.empty() && bundleID.starts_with(entry)) return true;
    if (!executable.empty() && executable == entry) return true;
    if (!shortName.empty() && shortName == entry) return true;
  }
  return false;
}

}  // namespace vaskerel
