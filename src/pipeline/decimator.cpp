#include "pipeline/decimator.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vaskerel {
namespace {

// Whole vectors of eight, two per step of the dot products.
constexpr size_t kTapAlign = 16;
// New input taken per pass; the window keeps the filter's length before it.
constexpr size_t kBlock = 4096;
// Outputs computed together: each coefficient is loaded once for all of them.
constexpr size_t kGroup = 8;

// The zeroth-order modified Bessel function of the first kind, for the Kaiser window.
double besselI0(double x) {
  double sum = 1.0;
  double term = 1.0;
  const double quarter = x * x / 4.0;
  for (int k = 1; k < 64 && term > 1e-17 * sum; ++k) {
    term *= quarter / (static_cast<double>(k) * static_cast<double>(k));
    sum += term;
  }
  return sum;
}

// A Kaiser-windowed sinc for decimation by `factor`: passband to kPassband of the output's
// Nyquist frequency, stopband from it on, kStopbandDecibels down (Kaiser's formulas).
std::vector<float> design(int factor) {
  const double attenuation = Decimator::kStopbandDecibels;
  const double stop = 0.5 / factor;  // cycles per input sample
  const double pass = Decimator::kPassband * stop;
  const double width = 2 * std::numbers::pi * (stop - pass);
  auto length = static_cast<size_t>(std::ceil((attenuation - 7.95) / (2.285 * width))) + 1;
  length |= 1;
  const double beta = 0.1102 * (attenuation - 8.7);
  const double cutoff = (pass + stop) / 2;
  const double centre = static_cast<double>(length - 1) / 2;
  std::vector<double> taps(length);
  double sum = 0;
  for (size_t n = 0; n < length; ++n) {
    const double t = static_cast<double>(n) - centre;
    const double sinc =
        t == 0 ? 2 * cutoff : std::sin(2 * std::numbers::pi * cutoff * t) / (std::numbers::pi * t);
    const double ratio = t / centre;
    const double window =
        besselI0(beta * std::sqrt(std::max(0.0, 1 - ratio * ratio))) / besselI0(beta);
    taps[n] = sinc * window;
    sum += taps[n];
  }
  std::vector<float> result(length);
  for (size_t n = 0; n < length; ++n)
    result[n] = static_cast<float>(taps[n] / sum);  // unit gain at 0 Hz
  return result;
}

// kGroup dot products of the coefficients with windows `stride` apart. `taps` is a
// multiple of kTapAlign; the windows may be read that far.
void dotGroupPortable(const float* h, size_t taps, const float* x, size_t stride, float* out) {
  for (size_t g = 0; g < kGroup; g += 4) {
    float sums[4][8] = {};
    for (size_t i = 0; i < taps; i += 8) {
      for (size_t k = 0; k < 4; ++k) {
        const float* w = x + (g + k) * stride + i;
        for (size_t lane = 0; lane < 8; ++lane)
          sums[k][lane] += h[i + lane] * w[lane];
      }
    }
    for (size_t k = 0; k < 4; ++k) {
      float total = 0;
      for (float s : sums[k])
        total += s;
      out[g + k] = total;
    }
  }
}

float dotPortable(const float* h, size_t taps, const float* x) {
  float sums[8] = {};
  for (size_t i = 0; i < taps; i += 8) {
    for (size_t lane = 0; lane < 8; ++lane)
      sums[lane] += h[i + lane] * x[i + lane];
  }
  float total = 0;
  for (float s : sums)
    total += s;
  return total;
}

void copyPortable(const float* from, size_t count, float* to) {
  std::copy_n(from, count, to);
}

#if defined(__x86_64__)
#define VASKEREL_AVX2 __attribute__((target("avx2,fma")))

VASKEREL_AVX2 void dotGroupAvx2(const float* h, size_t taps, const float* x, size_t stride,
                                float* out) {
  static_assert(kGroup == 8);
  // Unrolled, so that the sums stay in registers.
  __m256 a[8];
#pragma GCC unroll 8
  for (auto& sum : a)
    sum = _mm256_setzero_ps();
  for (size_t i = 0; i < taps; i += 16) {
    const __m256 c0 = _mm256_loadu_ps(h + i);
    const __m256 c1 = _mm256_loadu_ps(h + i + 8);
#pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) {
      a[k] = _mm256_fmadd_ps(c0, _mm256_loadu_ps(x + k * stride + i), a[k]);
      a[k] = _mm256_fmadd_ps(c1, _mm256_loadu_ps(x + k * stride + i + 8), a[k]);
    }
  }
  // Each 128-bit half of `low` holds partial sums of outputs 0-3, of `high` of 4-7.
  const __m256 low = _mm256_hadd_ps(_mm256_hadd_ps(a[0], a[1]), _mm256_hadd_ps(a[2], a[3]));
  const __m256 high = _mm256_hadd_ps(_mm256_hadd_ps(a[4], a[5]), _mm256_hadd_ps(a[6], a[7]));
  _mm256_storeu_ps(out, _mm256_add_ps(_mm256_permute2f128_ps(low, high, 0x20),
                                      _mm256_permute2f128_ps(low, high, 0x31)));
}

VASKEREL_AVX2 float dotAvx2(const float* h, size_t taps, const float* x) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0;
  for (size_t i = 0; i < taps; i += 16) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(h + i), _mm256_loadu_ps(x + i), a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(h + i + 8), _mm256_loadu_ps(x + i + 8), a1);
  }
  const __m256 sum = _mm256_add_ps(a0, a1);
  __m128 half = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
  half = _mm_hadd_ps(half, half);
  half = _mm_hadd_ps(half, half);
  return _mm_cvtss_f32(half);
}

// In whole vectors: memcpy's string instructions cost more here, a block at a time.
VASKEREL_AVX2 void copyAvx2(const float* from, size_t count, float* to) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8)
    _mm256_storeu_ps(to + i, _mm256_loadu_ps(from + i));
  for (; i < count; ++i)
    to[i] = from[i];
}
#undef VASKEREL_AVX2
#endif

}  // namespace

Decimator::Kernels Decimator::kernels(Loops loops) {
#if defined(__x86_64__)
  if (loops == Loops::kFastest && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    return {dotGroupAvx2, dotAvx2, copyAvx2};
  }
#endif
  return {dotGroupPortable, dotPortable, copyPortable};
}

std::unique_ptr<Decimator> Decimator::make(int factor, Loops loops) {
  if (factor < 2) return nullptr;
  try {
    return std::make_unique<Decimator>(Key{}, factor, design(factor), loops);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Decimator::Decimator(Key, int factor, std::vector<float> taps, Loops loops)
    : factor_(factor),
      stride_(static_cast<size_t>(factor)),
      taps_(taps.size()),
      half_(static_cast<int64_t>(taps.size() / 2)),
      padded_((taps.size() + kTapAlign - 1) / kTapAlign * kTapAlign),
      coefficients_(std::move(taps)),
      kernels_(kernels(loops)) {
  coefficients_.resize(padded_, 0.0f);
  // Room for a group's windows and a block of new input, and for the reach of the padding.
  capacity_ = taps_ + kGroup * stride_ + kBlock;
  window_.assign(capacity_ + padded_, 0.0f);
  // The first output's window begins half a filter before the stream: zeros.
  base_ = -half_;
  filled_ = static_cast<size_t>(half_);
}

size_t Decimator::process(std::span<const float> input, float* output) {
  inputTotal_ += static_cast<int64_t>(input.size());
  size_t written = 0;
  while (!input.empty()) {
    const size_t take = std::min(input.size(), capacity_ - filled_);
    kernels_.copy(input.data(), take, window_.data() + filled_);
    filled_ += take;
    input = input.subspan(take);
    // What the padded taps read past the last whole window must be a number.
    std::fill_n(window_.data() + filled_, padded_ - taps_, 0.0f);
    written += runOutputs(output + written);
  }
  return written;
}

size_t Decimator::runOutputs(float* output) {
  const float* h = coefficients_.data();
  const float* x = window_.data();
  // Where the next output's window begins in window_.
  auto at = static_cast<size_t>(static_cast<int64_t>(stride_) * outputTotal_ - half_ - base_);
  size_t count = 0;
  while (at + (kGroup - 1) * stride_ + taps_ <= filled_) {
    kernels_.dotGroup(h, padded_, x + at, stride_, output + count);
    at += kGroup * stride_;
    count += kGroup;
  }
  while (at + taps_ <= filled_) {
    output[count++] = kernels_.dot(h, padded_, x + at);
    at += stride_;
  }
  outputTotal_ += static_cast<int64_t>(count);
  // Keep what the next windows need: from the next one's start on.
  kernels_.copy(window_.data() + at, filled_ - at, window_.data());
  filled_ -= at;
  base_ += static_cast<int64_t>(at);
  return count;
}

int64_t Decimator::outputsAfter(int64_t input) const {
  // Output m is complete once input m × factor + half has come.
  return input <= half_ ? 0 : (input - half_ - 1) / factor_ + 1;
}

int64_t Decimator::outputFor(int64_t samples) const {
  return outputsAfter(inputTotal_ + samples) - outputTotal_;
}

int64_t Decimator::inputFor(int64_t samples) const {
  samples = std::max<int64_t>(samples, 1);
  const int64_t needed = factor_ * (outputTotal_ + samples - 1) + half_ + 1;
  return std::max<int64_t>(1, needed - inputTotal_);
}

}  // namespace vaskerel
