// Float samples to the 16-bit little-endian PCM that the parent receives.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vaskerel {

inline constexpr double kOutputRate = 16000.0;
inline constexpr int kChunkBytes = 3200;  // 1600 samples of 16 bits: 100 ms at 16 kHz

// Two bytes per sample, low byte first, written to out[0 .. 2 × samples.size()):
// x × 32767 rounded half away from zero, clipped to ±32767 (so -32768 never occurs); a NaN
// or infinite sample becomes 0.
void writeInt16LittleEndian(std::span<const float> samples, uint8_t* out);

}  // namespace vaskerel
