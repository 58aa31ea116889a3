// How gtest shows the program's values in failure messages.
#pragma once

#include <ostream>

#include "messaging/event.h"

namespace vaskerel {

inline void PrintTo(const HelperError& error, std::ostream* out) {
  *out << jsonLine(errorEvent(error));
}

}  // namespace vaskerel
