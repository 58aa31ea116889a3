#include "pipeline/decimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "support/noise.h"
#include "support/tone.h"

namespace vaskerel {
namespace {

using testing::decibels;
using testing::fitTone;
using testing::noise;

constexpr double kOut = 16000.0;

// Runs the input through in pieces of the given sizes, in turn.
std::vector<float> decimate(Decimator& decimator, std::span<const float> input,
                            std::initializer_list<size_t> sizes) {
  std::vector<float> output;
  std::vector<float> room;
  auto size = sizes.begin();
  for (size_t at = 0; at < input.size();) {
    const size_t take = std::min(*size, input.size() - at);
    if (++size == sizes.end()) size = sizes.begin();
    room.resize(static_cast<size_t>(decimator.outputFor(static_cast<int64_t>(take))));
    const size_t written = decimator.process(input.subspan(at, take), room.data());
    EXPECT_EQ(written, room.size());
    output.insert(output.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(written));
    at += take;
  }
  return output;
}

std::vector<float> tone(double frequency, double rate, double seconds, double amplitude = 1.0) {
  std::vector<float> x(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(
        amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  return x;
}

// Level in dB of the output for a full-scale input tone, past the filter's start.
double gainAt(Decimator::Loops loops, int factor, double frequency) {
  const auto decimator = Decimator::make(factor, loops);
  const std::vector<float> out =
      decimate(*decimator, tone(frequency, kOut * factor, 0.5), {4800, 333});
  const std::vector<double> settled(out.begin() + 512, out.end());
  if (frequency < kOut / 2) return decibels(fitTone(settled, frequency, kOut).amplitude);
  // Above the output's Nyquist frequency a tone would fold back: count all that is left.
  double power = 0;
  for (double x : settled)
    power += x * x;
  return decibels(std::sqrt(2 * power / static_cast<double>(settled.size())));
}

class DecimatorLoops : public ::testing::TestWithParam<Decimator::Loops> {};

// Flat to 6.4 kHz, and from the output's Nyquist frequency on at least 120 dB down,
// whatever would fold back where: the edges, the 10 kHz that folds to 6 kHz, the top.
TEST_P(DecimatorLoops, PassesTheBandAndStopsWhatWouldFoldBack) {
  const struct {
    double frequency;
    bool passed;
  } cases[] = {{100, true},   {1000, true},  {3000, true},   {6400, true},   {8000, false},
               {8200, false}, {9000, false}, {10000, false}, {15000, false}, {23900, false}};
  for (const int factor : {2, 3, 6}) {
    for (const auto& c : cases) {
      if (c.frequency >= kOut * factor / 2) continue;
      SCOPED_TRACE(::testing::Message() << "factor " << factor << ", " << c.frequency << " Hz");
      const double gain = gainAt(GetParam(), factor, c.frequency);
      if (c.passed) {
        EXPECT_NEAR(gain, 0.0, 0.001);
      } else {
        EXPECT_LT(gain, -120.0);
      }
    }
  }
}

// The same signal whatever the pieces (to the rounding of sums taken in groups or one by
// one), and output m is the input at m × factor: an
// impulse comes out where its place puts it, symmetric about it.
TEST_P(DecimatorLoops, PiecesMakeOneSignalAlignedWithTheInput) {
  const int factor = 3;
  std::vector<float> input = noise(48000);
  std::fill(input.begin() + 24000, input.begin() + 26000, 0.0f);
  input[24999] = 1.0f;  // output 8333
  const auto whole = Decimator::make(factor, GetParam());
  const auto pieces = Decimator::make(factor, GetParam());
  const std::vector<float> a = decimate(*whole, input, {48000});
  const std::vector<float> b = decimate(*pieces, input, {1, 7, 1023, 4800, 2, 20000});
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i)
    ASSERT_NEAR(a[i], b[i], 1e-6) << "sample " << i;

  const auto peak = std::max_element(a.begin() + 8250, a.begin() + 8400,
                                     [](float x, float y) { return std::abs(x) < std::abs(y); });
  EXPECT_EQ(peak - a.begin(), 8333);
  for (int k = 1; k < 30; ++k)
    EXPECT_NEAR(a[8333 - k], a[8333 + k], 1e-6) << k;
}

// The output is there exactly when its input is: inputFor names the input that completes
// it, outputFor counts what an input completes, and the two agree from the first call on.
TEST_P(DecimatorLoops, CountsTheInputThatEachOutputNeeds) {
  for (const int factor : {2, 3, 6}) {
    SCOPED_TRACE(factor);
    const auto decimator = Decimator::make(factor, GetParam());
    std::vector<float> room(4096);
    for (int step = 0; step < 40; ++step) {
      const int64_t wanted = 1 + (step * 397) % 1600;
      const int64_t input = decimator->inputFor(wanted);
      ASSERT_GE(input, 1);
      EXPECT_EQ(decimator->outputFor(input), wanted);
      EXPECT_LT(decimator->outputFor(input - 1), wanted);
      const std::vector<float> samples = noise(static_cast<size_t>(input));
      EXPECT_EQ(decimator->process(samples, room.data()), static_cast<size_t>(wanted));
    }
  }
}

// A sample that is not a number spoils the outputs whose windows hold it (and the few
// before them whose sums run over it with zero weight), and no more: nothing stale beyond
// the stream is ever read into a sum.
TEST_P(DecimatorLoops, ANaNLeavesWithItsWindow) {
  const auto decimator = Decimator::make(3, GetParam());
  const auto half = static_cast<int64_t>(decimator->taps() / 2);
  constexpr int64_t kAt = 1000;
  constexpr int64_t kReadAhead = 16 / 3;  // the sums' padding, in outputs
  std::vector<float> input(48000, 0.0f);
  input[kAt] = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> out = decimate(*decimator, input, {4800, 17, 5000});
  // Output m's window runs from 3m - half to 3m + half.
  const int64_t first = (kAt - half + 2) / 3;
  const int64_t last = (kAt + half) / 3;
  for (int64_t m = 0; m < static_cast<int64_t>(out.size()); ++m) {
    const float y = out[static_cast<size_t>(m)];
    if (m >= first && m <= last) {
      ASSERT_TRUE(std::isnan(y)) << "output " << m;
    } else if (m < first - kReadAhead || m > last) {
      ASSERT_EQ(y, 0.0f) << "output " << m;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, DecimatorLoops,
                         ::testing::Values(Decimator::Loops::kFastest, Decimator::Loops::kPortable),
                         [](const auto& info) {
                           return info.param == Decimator::Loops::kFastest ? "Fastest" : "Portable";
                         });

// The fastest loops compute the sums of the plain ones, to float rounding.
TEST(Decimator, FastestLoopsMatchThePortableOnes) {
  const std::vector<float> input = noise(96000);
  for (const int factor : {2, 3, 4, 6}) {
    const auto fast = Decimator::make(factor, Decimator::Loops::kFastest);
    const auto plain = Decimator::make(factor, Decimator::Loops::kPortable);
    const std::vector<float> a = decimate(*fast, input, {4800});
    const std::vector<float> b = decimate(*plain, input, {4800});
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
      ASSERT_NEAR(a[i], b[i], 1e-6) << "factor " << factor << ", sample " << i;
  }
}

TEST(Decimator, MakeRefusesFactorsBelowTwo) {
  for (const int factor : {-3, 0, 1})
    EXPECT_EQ(Decimator::make(factor), nullptr) << factor;
}

}  // namespace
}  // namespace vaskerel
