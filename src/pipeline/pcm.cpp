#include "pipeline/pcm.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace vaskerel {
namespace {

// Branch-free, so that the loop below runs on vectors: a capture converts every sample.
int16_t toInt16(float x) {
  // NaN and the infinities become 0, not an extreme.
  const bool finite = std::fabs(x) <= std::numeric_limits<float>::max();
  const float clipped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  // Halves go away from zero: a half added, and the conversion truncates toward zero. The
  // sum is exact unless it reaches the next power of two, which truncates alike: the same
  // result as std::round without a libm call per sample.
  const float scaled = (finite ? clipped : 0.0f) * 32767.0f;
  return static_cast<int16_t>(static_cast<int32_t>(scaled + std::copysign(0.5f, scaled)));
}

}  // namespace

void appendInt16LittleEndian(std::span<const float> samples, std::vector<uint8_t>& bytes) {
  const size_t start = bytes.size();
  bytes.resize(start + 2 * samples.size());
  uint8_t* out = bytes.data() + start;
  const float* in = samples.data();
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto value = static_cast<uint16_t>(toInt16(in[i]));
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out + 2 * i, &value, sizeof value);
    } else {
      out[2 * i] = static_cast<uint8_t>(value & 0xFF);
      out[2 * i + 1] = static_cast<uint8_t>(value >> 8);
    }
  }
}

std::vector<uint8_t> int16LittleEndian(std::span<const float> samples) {
  std::vector<uint8_t> bytes;
  appendInt16LittleEndian(samples, bytes);
  return bytes;
}

}  // namespace vaskerel
