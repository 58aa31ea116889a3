// A test signal. Header-only: the benchmarks use it too.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace vaskerel::testing {

// Uniform noise in [-0.5, 0.5), the same for every run.
inline std::vector<float> noise(size_t count) {
  std::mt19937 generator(7);
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  std::vector<float> samples(count);
  for (float& x : samples)
    x = uniform(generator);
  return samples;
}

}  // namespace vaskerel::testing
