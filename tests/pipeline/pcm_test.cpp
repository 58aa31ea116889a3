#include "pipeline/pcm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "support/pcm_bytes.h"

namespace vaskerel {
namespace {

using testing::appendInt16LittleEndian;
using testing::int16LittleEndian;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Int16LittleEndian, BytesLowFirst) {
  const std::vector<float> samples = {1.0f, -1.0f, 0.5f, -0.5f, 2.0f, kNaN, kInf};
  const std::vector<uint8_t> expected = {0xFF, 0x7F, 0x01, 0x80, 0x00, 0x40, 0x00,
                                         0xC0, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(int16LittleEndian(samples), expected);
  EXPECT_TRUE(int16LittleEndian({}).empty());
}

TEST(Int16LittleEndian, ScaleClippingAndRounding) {
  const struct {
    float sample;
    int16_t value;
  } cases[] = {
      {0.0f, 0},
      {-0.0f, 0},
      {0.5f, 16384},  // 16383.5: halves go away from zero
      {-0.5f, -16384},
      {0.25f, 8192},   // 8191.75
      {0.75f, 24575},  // 24575.25
      {-0.75f, -24575},
      {0.99999994f, 32767},  // largest float below 1
      {-0.99999994f, -32767},
      {1.0f, 32767},
      {-1.0f, -32767},  // never -32768
      {1.5f, 32767},
      {-1.5f, -32767},
      {std::numeric_limits<float>::max(), 32767},
      {std::numeric_limits<float>::lowest(), -32767},
      {1e-40f, 0},
      {kInf, 0},  // not clipped to an extreme
      {-kInf, 0},
      {kNaN, 0},
      {-kNaN, 0},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes = int16LittleEndian(std::vector<float>{c.sample});
    ASSERT_EQ(bytes.size(), 2u);
    const auto value = static_cast<int16_t>(bytes[0] | (bytes[1] << 8));
    EXPECT_EQ(value, c.value) << c.sample;
  }
  // Long runs go eight samples at a time: every case once more in each place of such a
  // group.
  std::vector<float> samples;
  std::vector<int16_t> expected;
  for (size_t shift = 0; shift < 8; ++shift) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[(i + shift) % std::size(cases)];
      samples.push_back(c.sample);
      expected.push_back(c.value);
    }
  }
  const std::vector<uint8_t> bytes = int16LittleEndian(samples);
  ASSERT_EQ(bytes.size(), 2 * samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto value = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    EXPECT_EQ(value, expected[i]) << samples[i] << " at " << i;
  }
}

// Every half and its two neighbours: halves go away from zero (not to even), the rest
// to the nearest value.
TEST(Int16LittleEndian, NeighboursOfHalvesRound) {
  std::vector<float> samples;
  std::vector<int16_t> expected;
  for (int k = 0; k < 32767; ++k) {
    const float half = (static_cast<float>(k) + 0.5f) / 32767.0f;
    for (const float x : {std::nextafter(half, 0.0f), half, std::nextafter(half, 1.0f)}) {
      for (const float sample : {x, -x}) {
        samples.push_back(sample);
        expected.push_back(static_cast<int16_t>(std::round(std::min(sample, 1.0f) * 32767.0f)));
      }
    }
  }
  const std::vector<uint8_t> bytes = int16LittleEndian(samples);
  ASSERT_EQ(bytes.size(), 2 * samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto value = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    ASSERT_EQ(value, expected[i]) << samples[i];
  }
}

TEST(Int16LittleEndian, AppendKeepsWhatTheBufferHeld) {
  std::vector<uint8_t> pending = {0xAA, 0xBB, 0xCC};
  appendInt16LittleEndian(std::vector<float>{1.0f, -0.5f}, pending);
  EXPECT_EQ(pending, (std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xFF, 0x7F, 0x00, 0xC0}));
}

}  // namespace
}  // namespace vaskerel
