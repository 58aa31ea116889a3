// The parent's 16-bit bytes of float samples, as vectors, for tests that compare them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pipeline/pcm.h"

namespace vaskerel::testing {

inline void appendInt16LittleEndian(std::span<const float> samples, std::vector<uint8_t>& bytes) {
  const size_t start = bytes.size();
  bytes.resize(start + 2 * samples.size());
  writeInt16LittleEndian(samples, bytes.data() + start);
}

inline std::vector<uint8_t> int16LittleEndian(std::span<const float> samples) {
  std::vector<uint8_t> bytes;
  appendInt16LittleEndian(samples, bytes);
  return bytes;
}

}  // namespace vaskerel::testing
