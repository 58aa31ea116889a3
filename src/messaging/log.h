// Log lines and the texts of system error numbers and audio statuses.
// Everything here is safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vaskerel {

// Writes "[vaskerel-audio {pid}] {message}\n" to standard error in one call,
// so lines from different threads never mix.
void logLine(std::string_view message);

// The system's text for an errno value, or "errno {code}" when it has none.
std::string errnoText(int code);

// "'what' (2003329396)" when all four bytes are printable ASCII, else the number.
std::string statusText(int32_t status);

// A rate as the shortest text that reads back as the same double, with ".0" when
// whole: "48000.0", "44100.5".
std::string rateText(double rate);

}  // namespace vaskerel
