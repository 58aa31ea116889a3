#include "pipeline/pcm.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vaskerel {
namespace {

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

#if defined(__SSE2__)
// toInt16 on four samples, to 32 bits: the same float operations in the same order, so
// the same results.
inline __m128i toInt32x4(__m128 x) {
  const __m128 sign = _mm_castsi128_ps(_mm_set1_epi32(INT32_MIN));
  const __m128 finite =
      _mm_cmple_ps(_mm_andnot_ps(sign, x), _mm_set1_ps(std::numeric_limits<float>::max()));
  x = _mm_and_ps(x, finite);  // NaN and the infinities to +0
  x = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-1.0f)), _mm_set1_ps(1.0f));
  x = _mm_mul_ps(x, _mm_set1_ps(32767.0f));
  x = _mm_add_ps(x, _mm_or_ps(_mm_and_ps(x, sign), _mm_set1_ps(0.5f)));
  return _mm_cvttps_epi32(x);
}
#endif

}  // namespace

void writeInt16LittleEndian(std::span<const float> samples, uint8_t* out) {
  const float* in = samples.data();
  const size_t count = samples.size();
  size_t i = 0;
#if defined(__SSE2__)
  // x86 is little-endian: the packed 16-bit lanes are the bytes as they go out. Every
  // value lies within ±32767, so the saturating pack never saturates.
  for (; i + 8 <= count; i += 8) {
    const __m128i low = toInt32x4(_mm_loadu_ps(in + i));
    const __m128i high = toInt32x4(_mm_loadu_ps(in + i + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packs_epi32(low, high));
  }
#endif
  for (; i < count; ++i) {
    const auto value = static_cast<uint16_t>(toInt16(in[i]));
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out + 2 * i, &value, sizeof value);
    } else {
      out[2 * i] = static_cast<uint8_t>(value & 0xFF);
      out[2 * i + 1] = static_cast<uint8_t>(value >> 8);
    }
  }
}

}  // namespace vaskerel
