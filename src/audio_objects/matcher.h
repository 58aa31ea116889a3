// Decides whether a process belongs to a watched meeting application.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_objects/audio_process.h"

namespace vaskerel {

// The meeting applications watched when --bundles is not given.
inline constexpr std::array<std::string_view, 5> kDefaultBundles = {
    "com.microsoft.teams2", "com.microsoft.teams", "us.zoom.xos", "Cisco-Systems.Spark",
    "com.cisco.webexmeetingsapp"};

// An immutable value, safe to read from any thread.
class Matcher {
 public:
  // `csv` is the --bundles text: comma-separated entries, trimmed of spaces and tabs and
  // lower-cased; empty ones are dropped. Absent: the built-in defaults. Present but
  // empty: no entries, so nothing matches.
  explicit Matcher(std::optional<std::string> csv);

  // The normalised entries, in the order given (duplicates kept).
  const std::vector<std::string>& entries() const { return entries_; }

  // Case-insensitively: the bundle identifier starts with an entry, or the executable or
  // short name equals one. The helper's own process never matches.
  bool matches(const AudioProcess& process) const;

 private:
  std::vector<std::string> entries_;
};

}  // namespace vaskerel
