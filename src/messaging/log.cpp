#include "messaging/log.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/own_process.h"

namespace vaskerel {

void logLine(std::string_view message) {
  std::string line = "[vaskerel-audio " + std::to_string(ownPID()) + "] ";
  line.append(message);
  line.push_back('\n');
  // stderr is unbuffered and locked per call: one call, one line.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string errnoText(int code) {
  // Unlike strerror, strerrordesc_np is thread-safe and says when it has no text.
  if (const char* text = strerrordesc_np(code)) return text;
  return "errno " + std::to_string(code);
}

std::string statusText(int32_t status) {
  const auto bits = static_cast<uint32_t>(status);
  std::array<char, 4> code{};
  for (int i = 0; i < 4; ++i) {
    code[i] = static_cast<char>((bits >> (24 - 8 * i)) & 0xFF);
    if (code[i] < 0x20 || code[i] > 0x7E) return std::to_string(status);
  }
  std::string text = "'";
  text.append(code.data(), code.size());
  text += "' (";
  text += std::to_string(status);
  text += ')';
  return text;
}

std::string rateText(double rate) {
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), rate);
  std::string text(buffer.data(), ec == std::errc() ? end : buffer.data());
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace vaskerel
