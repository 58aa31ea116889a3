// Random (version 4) UUIDs as text.
#pragma once

#include <string>

namespace vaskerel::platform {

// 36 characters: upper-case hexadecimal digits and hyphens, from the system's random
// source.
std::string newUUID();

}  // namespace vaskerel::platform
