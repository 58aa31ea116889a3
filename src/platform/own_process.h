// Who this program is.
#pragma once

#include <cstdint>
#include <string_view>

namespace vaskerel {

// Reverse-DNS identifier that prefixes queue labels and the names of our audio streams.
inline constexpr std::string_view kHelperIdentifier = "app.vaskerel.audio";

// The process's own id, read once at start.
int32_t ownPID();

}  // namespace vaskerel
