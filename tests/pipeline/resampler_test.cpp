#include "pipeline/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/noise.h"

namespace vaskerel {
namespace {

using testing::noise;

TEST(Resampler, MakeRefusesRatesThatAreNotPositiveAndFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double rate : {0.0, -0.0, -48000.0, inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(Resampler::make(rate), nullptr) << rate;
  }
  for (double rate : {8000.0, 16000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
    const auto resampler = Resampler::make(rate);
    ASSERT_NE(resampler, nullptr) << rate;
    EXPECT_EQ(resampler->inputRate(), rate);
  }
}

TEST(Resampler, PassesSamplesThroughAt16000) {
  const auto resampler = Resampler::make(16000.0);
  ASSERT_NE(resampler, nullptr);
  const std::vector<float> samples = {0.25f, -1.5f, 3.0f, 0.0f, -0.0f, 1e-30f};
  for (int call = 0; call < 3; ++call) {
    const auto out = resampler->process(samples);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(std::vector<float>(out->begin(), out->end()), samples);
  }
  const auto empty = resampler->process({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

std::vector<float> processWhole(double rate, const std::vector<float>& input) {
  const auto resampler = Resampler::make(rate);
  const auto out = resampler->process(input);
  EXPECT_TRUE(out.ok());
  return out.ok() ? std::vector<float>(out->begin(), out->end()) : std::vector<float>{};
}

// Feeds input in pieces of the given sizes, in turn, with an empty call between pieces.
std::vector<float> processInPieces(double rate, const std::vector<float>& input,
                                   const std::vector<size_t>& sizes) {
  const auto resampler = Resampler::make(rate);
  std::vector<float> output;
  for (size_t at = 0, piece = 0; at < input.size(); ++piece) {
    const size_t size = std::min(sizes[piece % sizes.size()], input.size() - at);
    const auto out = resampler->process(std::span(input).subspan(at, size));
    EXPECT_TRUE(out.ok());
    if (out.ok()) output.insert(output.end(), out->begin(), out->end());
    // An empty list must not end the stream.
    const auto empty = resampler->process({});
    EXPECT_TRUE(empty.ok() && empty->empty());
    at += size;
  }
  return output;
}

// Pieces of a stream come out as the same signal as the stream in one piece: the filter
// keeps its state across calls and nothing ends the stream early.
TEST(Resampler, PiecesFormOneContinuousStream) {
  const struct {
    double rate;
    std::vector<size_t> sizes;
  } cases[] = {
      {48000.0, {4800}},
      {44100.0, {4410}},
      {48000.0, {1, 7, 1023, 4800, 333, 20000}},
      {44100.0, {5120, 4096, 1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, first piece " << c.sizes[0]);
    const std::vector<float> input = noise(static_cast<size_t>(c.rate * 2));
    const std::vector<float> whole = processWhole(c.rate, input);
    const std::vector<float> pieces = processInPieces(c.rate, input, c.sizes);

    const double expected = static_cast<double>(input.size()) * 16000.0 / c.rate;
    EXPECT_GT(whole.size(), expected - 1600);  // holds back less than 100 ms
    EXPECT_GT(pieces.size(), expected - 1600);
    const size_t common = std::min(whole.size(), pieces.size());
    for (size_t i = 0; i < common; ++i)
      ASSERT_NEAR(pieces[i], whole[i], 1e-6) << "sample " << i;
  }
}

// Once the filter is primed, a stream of 100 ms calls keeps pace with its input: what is
// held back for later stays bounded.
TEST(Resampler, OutputKeepsPaceWithInput) {
  for (double rate : {48000.0, 44100.0}) {
    SCOPED_TRACE(rate);
    const auto resampler = Resampler::make(rate);
    const size_t chunk = static_cast<size_t>(rate / 10);
    const std::vector<float> input = noise(chunk);
    size_t total = 0;
    for (int call = 1; call <= 100; ++call) {
      const auto out = resampler->process(input);
      ASSERT_TRUE(out.ok());
      total += out->size();
      const double heldBack = 1600.0 * call - static_cast<double>(total);
      ASSERT_GE(heldBack, -1.0) << "call " << call;
      ASSERT_LT(heldBack, 800.0) << "call " << call;
    }
  }
}

// A sound waits here only as long as the filter needs: with input in the chunks an audio
// server hands over, no call leaves more than `bound` output samples held back, so soxr
// releases small blocks soon after their input. And the filter adds no delay of its own:
// an impulse peaks in the output where its input time puts it. The bounds are the
// measured worst case with a little margin; large DFT blocks or a linear-phase filter
// exceed them.
void expectPromptRelease(double rate, size_t chunk, double bound) {
  const double ratio = 16000.0 / rate;
  const auto resampler = Resampler::make(rate);
  ASSERT_NE(resampler, nullptr);

  // An impulse every quarter of a second, at varying offsets within the chunks.
  std::vector<float> input(static_cast<size_t>(rate * 3));
  std::vector<size_t> impulses;
  for (size_t k = 1; k < 12; ++k) {
    impulses.push_back(k * static_cast<size_t>(rate / 4) + 37 * k);
    input[impulses.back()] = 1.0f;
  }

  std::vector<float> output;
  for (size_t fed = 0; fed < input.size();) {
    const size_t size = std::min(chunk, input.size() - fed);
    const auto out = resampler->process(std::span(input).subspan(fed, size));
    ASSERT_TRUE(out.ok());
    output.insert(output.end(), out->begin(), out->end());
    fed += size;
    const double heldBack = static_cast<double>(fed) * ratio - static_cast<double>(output.size());
    ASSERT_LE(heldBack, bound) << "after " << fed << " input samples";
    ASSERT_GE(heldBack, -1.0) << "after " << fed << " input samples";
  }

  for (const size_t at : impulses) {
    const double ideal = static_cast<double>(at) * ratio;
    const auto from = static_cast<size_t>(ideal) - 200;
    ASSERT_LE(from + 400, output.size());
    size_t peak = from;
    for (size_t i = from; i < from + 400; ++i) {
      if (std::abs(output[i]) > std::abs(output[peak])) peak = i;
    }
    EXPECT_NEAR(static_cast<double>(peak), ideal, 1.0) << "impulse at input sample " << at;
  }
}

TEST(Resampler, ReleasesOutputSoonAfterItsInput) {
  const struct {
    double rate;
    double bound;  // output samples
  } cases[] = {
      {48000.0, 260.0}, {44100.0, 285.0},  {8000.0, 340.0},   {22050.0, 285.0},
      {96000.0, 260.0}, {192000.0, 260.0}, {384000.0, 260.0},
  };
  for (const auto& c : cases) {
    for (const size_t chunk : {size_t{256}, size_t{2048}}) {
      SCOPED_TRACE(::testing::Message() << c.rate << " Hz in chunks of " << chunk);
      expectPromptRelease(c.rate, chunk, c.bound);
    }
  }
}

// inputFor names the input that brings the output asked for: with it the output is
// there, and with a few samples less (a last piece of 64, so that a whole block's output
// fits one call) it falls short, so the wait is not a block too long. The requests meet
// the stream in every state that a capture's pump meets, the first call included.
TEST(Resampler, InputForIsWhereTheOutputComes) {
  constexpr int64_t kLastPiece = 64;
  for (double rate : {8000.0, 16000.0, 22050.0, 44100.0, 48000.0, 96000.0}) {
    SCOPED_TRACE(rate);
    const auto resampler = Resampler::make(rate);
    ASSERT_NE(resampler, nullptr);
    int64_t shortfalls = 0;
    int64_t late = 0;
    for (int step = 0; step < 60; ++step) {
      const int64_t wanted = 1 + (step * 397) % 1600;
      const int64_t input = resampler->inputFor(wanted);
      ASSERT_GE(input, 1);
      const int64_t last = std::min(input, kLastPiece);
      int64_t output = 0;
      if (input > last) {
        const auto before = resampler->process(noise(static_cast<size_t>(input - last)));
        ASSERT_TRUE(before.ok());
        output = static_cast<int64_t>(before->size());
        late += output >= wanted;
      }
      const auto after = resampler->process(noise(static_cast<size_t>(last)));
      ASSERT_TRUE(after.ok());
      output += static_cast<int64_t>(after->size());
      shortfalls += output < wanted;
    }
    EXPECT_EQ(shortfalls, 0);
    EXPECT_EQ(late, 0);
  }
}

}  // namespace
}  // namespace vaskerel
