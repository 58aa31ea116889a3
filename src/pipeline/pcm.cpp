#include "pipeline/pcm.h"

#include <algorithm>
#include <cmath>

namespace vaskerel {
namespace {

int16_t toInt16(float x) {
  if (!std::isfinite(x)) return 0;
  if (x <= -1.0f) return -32767;
  // std::round rounds halves away from zero.
  return static_cast<int16_t>(std::round(std::min(x, 1.0f) * 32767.0f));
}

}  // namespace

void appendInt16LittleEndian(std::span<const float> samples, std::vector<uint8_t>& bytes) {
  const size_t start = bytes.size();
  bytes.resize(start + 2 * samples.size());
  uint8_t* out = bytes.data() + start;
  for (const float x : samples) {
    const auto v = static_cast<uint16_t>(toInt16(x));
    *out++ = static_cast<uint8_t>(v & 0xFF);
    *out++ = static_cast<uint8_t>(v >> 8);
  }
}

std::vector<uint8_t> int16LittleEndian(std::span<const float> samples) {
  std::vector<uint8_t> bytes;
  appendInt16LittleEndian(samples, bytes);
  return bytes;
}

}  // namespace vaskerel
