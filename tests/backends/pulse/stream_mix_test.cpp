// The mix of a capture's record streams, without a server: what is emitted, in which order,
// and when an input that lags or joins late may hold it back.
#include "backends/pulse/stream_mix.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace vaskerel::pulse {
namespace {

constexpr uint32_t kChannels = 2;

// What the mix hands on, kept whole.
struct Received {
  std::vector<float> samples;
  size_t calls = 0;
  CaptureCallback block() {
    return [this](const CaptureChunk& chunk) {
      EXPECT_EQ(chunk.planes.size(), 1u);
      samples.insert(samples.end(), chunk.planes[0], chunk.planes[0] + chunk.frames * kChannels);
      ++calls;
    };
  }
  size_t frames() const { return samples.size() / kChannels; }
};

// `frames` interleaved frames counting up from `first`, the same on both channels.
std::vector<float> ramp(size_t frames, float first) {
  std::vector<float> samples(frames * kChannels);
  for (size_t frame = 0; frame < frames; ++frame) {
    samples[frame * kChannels] = samples[frame * kChannels + 1] = first + static_cast<float>(frame);
  }
  return samples;
}

TEST(StreamMix, OneInputGoesOnAtOnceAndWhole) {
  // Pieces of any size, one larger than the ring, come out in order with nothing lost.
  StreamMix mix(kChannels, 64, 16);
  Received received;
  const CaptureCallback out = received.block();
  mix.join(7);
  float next = 0;
  for (const size_t frames : {1u, 10u, 64u, 200u, 3u}) {
    const auto piece = ramp(frames, next);
    mix.add(7, piece.data(), frames, &out);
    next += static_cast<float>(frames);
    EXPECT_EQ(received.frames(), static_cast<size_t>(next)) << "after " << frames;
  }
  EXPECT_EQ(received.samples, ramp(static_cast<size_t>(next), 0));
}

TEST(StreamMix, ALoneInputIsHandedOnWithoutACopy) {
  StreamMix mix(kChannels, 64, 16);
  std::vector<const float*> seen;
  const CaptureCallback out = [&](const CaptureChunk& chunk) { seen.push_back(chunk.planes[0]); };
  mix.join(3);
  const auto piece = ramp(100, 0);
  mix.add(3, piece.data(), 100, &out);
  EXPECT_EQ(seen, std::vector<const float*>{piece.data()});
  EXPECT_EQ(mix.emitted(), 100u);
}

TEST(StreamMix, TheMixStaysInOrderAsInputsJoinAndLeave) {
  // One input throughout, counting up; a second one adds zeros for a while. Whether the
  // first is handed on as it comes or summed in the ring, what comes out is its ramp, whole.
  struct Step {
    const char* what;
    uint32_t input;
    size_t frames;  // 0: the input joins (first time) or leaves (second time)
  };
  const Step steps[] = {
      {"alone", 1, 10},         {"second joins", 2, 0},      {"mixed", 1, 7},
      {"second adds", 2, 5},    {"second catches up", 2, 9}, {"first again", 1, 20},
      {"second leaves", 2, 0},  {"alone, rest waits", 1, 3}, {"alone again", 1, 30},
      {"second rejoins", 2, 0}, {"second ahead", 2, 12},     {"first passes it", 1, 15},
      {"second leaves", 2, 0},  {"alone at last", 1, 4},
  };
  StreamMix mix(kChannels, 64, 16);
  Received received;
  const CaptureCallback out = received.block();
  mix.join(1);
  float next = 0;
  bool secondIn = false;
  for (const Step& step : steps) {
    if (step.frames == 0) {
      secondIn = !secondIn;
      if (secondIn) {
        mix.join(2);
      } else {
        mix.leave(2, &out);
      }
    } else if (step.input == 1) {
      const auto piece = ramp(step.frames, next);
      mix.add(1, piece.data(), step.frames, &out);
      next += static_cast<float>(step.frames);
    } else {
      const auto zeros = std::vector<float>(step.frames * kChannels, 0.0f);
      mix.add(2, zeros.data(), step.frames, &out);
    }
    EXPECT_LE(received.frames(), static_cast<size_t>(next)) << step.what;
    EXPECT_EQ(received.samples, ramp(received.frames(), 0)) << step.what;
  }
  EXPECT_EQ(received.frames(), static_cast<size_t>(next));
}

TEST(StreamMix, WhatALeavingInputAddedAheadIsSummedWithTheOneLeft) {
  // The first is alone again afterwards, but the second's audio beyond its cursor waits in
  // the ring: the first's next piece is summed with it, not handed on past it.
  StreamMix mix(kChannels, 64, 16);
  Received received;
  const CaptureCallback out = received.block();
  mix.join(1);
  mix.join(2);
  const auto start = ramp(4, 0);
  mix.add(1, start.data(), 4, &out);
  const auto hundreds = std::vector<float>(10 * kChannels, 100.0f);
  mix.add(2, hundreds.data(), 10, &out);
  mix.leave(2, &out);
  EXPECT_EQ(received.frames(), 4u);
  const auto rest = ramp(10, 4);
  mix.add(1, rest.data(), 10, &out);
  auto expected = ramp(14, 0);
  for (size_t value = 0; value < 10 * kChannels; ++value)
    expected[value] += 100.0f;
  EXPECT_EQ(received.samples, expected);
}

TEST(StreamMix, TwoInputsAreSummedUpToWhatBothReached) {
  StreamMix mix(kChannels, 64, 16);
  Received received;
  const CaptureCallback out = received.block();
  mix.join(1);
  mix.join(2);
  const auto ones = std::vector<float>(10 * kChannels, 1.0f);
  const auto twos = std::vector<float>(6 * kChannels, 2.0f);
  mix.add(1, ones.data(), 10, &out);
  EXPECT_EQ(received.frames(), 0u);  // the other has added nothing yet
  mix.add(2, twos.data(), 6, &out);
  EXPECT_EQ(received.samples, std::vector<float>(6 * kChannels, 3.0f));
  // The rest of the first waits until the second leaves.
  mix.leave(2, &out);
  ASSERT_EQ(received.frames(), 10u);
  EXPECT_EQ(std::vector<float>(received.samples.begin() + 6 * kChannels, received.samples.end()),
            std::vector<float>(4 * kChannels, 1.0f));
}

TEST(StreamMix, ALaggingInputHoldsTheMixBackAtMostTheSkew) {
  StreamMix mix(kChannels, 64, 16);
  Received received;
  const CaptureCallback out = received.block();
  mix.join(1);
  mix.join(2);  // never plays
  const auto piece = ramp(40, 0);
  mix.add(1, piece.data(), 40, &out);
  EXPECT_EQ(received.frames(), 40u - 16u);

  // When it plays again, its audio joins at the front, not in the past.
  const auto late = std::vector<float>(4 * kChannels, 100.0f);
  mix.add(2, late.data(), 4, &out);
  mix.leave(1, &out);
  EXPECT_EQ(received.frames(), 28u);  // the rest of the first waits for the second...
  mix.leave(2, &out);
  ASSERT_EQ(received.frames(), 40u);                    // ...or is emitted with the last one
  EXPECT_EQ(received.samples[24 * kChannels], 124.0f);  // 24 + 100
  EXPECT_EQ(received.samples[28 * kChannels], 28.0f);
}

TEST(StreamMix, AHoleIsSilenceAndNothingGoesOnWithoutABlock) {
  StreamMix mix(kChannels, 64, 16);
  Received received;
  const CaptureCallback out = received.block();
  mix.join(1);
  mix.add(1, nullptr, 5, &out);
  EXPECT_EQ(received.samples, std::vector<float>(5 * kChannels, 0.0f));

  // Stopped: the audio is dropped, and what comes after starts clean.
  const auto dropped = ramp(8, 50);
  mix.add(1, dropped.data(), 8, nullptr);
  EXPECT_EQ(mix.emitted(), 13u);
  const auto piece = ramp(3, 1);
  mix.add(1, piece.data(), 3, &out);
  EXPECT_EQ(std::vector<float>(received.samples.end() - 3 * kChannels, received.samples.end()),
            piece);
  EXPECT_EQ(received.frames(), 8u);
}

}  // namespace
}  // namespace vaskerel::pulse
