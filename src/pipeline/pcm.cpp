#include "pipeline/pcm.h"

#include <algorithm>
#include <cmath>

namespace vaskerel {
namespace {

int16_t toInt16(float x) {
  if (!std::isfinite(x)) return 0;
  if (x <= -1.0f) return -32767;
  // Halves go away from zero. The float product plus a half is exact in double, and the
  // conversion truncates toward zero: the same result as std::round without a libm call
  // per sample.
  const float scaled = std::min(x, 1.0f) * 32767.0f;
  return static_cast<int16_t>(static_cast<double>(scaled) + (scaled < 0.0f ? -0.5 : 0.5));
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
