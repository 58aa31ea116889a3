// How gtest shows the program's values in failure messages.
#pragma once

#include <ostream>

#include "messaging/helper_error.h"

namespace vaskerel {

inline void PrintTo(const HelperError& error, std::ostream* out) {
  *out << jsonLine(error.event());
}

}  // namespace vaskerel
