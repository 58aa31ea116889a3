// Waiting for a condition that nothing signals, such as a line in a log file.
#pragma once

#include <chrono>
#include <functional>

namespace vaskerel::testing {

// Polls `condition` until it holds or the timeout passes; true when it held.
bool pollUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vaskerel::testing
