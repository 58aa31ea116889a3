// The sum of a capture's per-client streams, without a server: which cycles are emitted, when,
// and what each holds, as inputs join, leave, skip a cycle or come back after a break.
#include "backends/pipewire/cycle_mix.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vaskerel::pipewire {
namespace {

constexpr uint32_t kChannels = 2;
constexpr size_t kCapacity = 8;
constexpr size_t kCycle = 4;   // frames per graph cycle
constexpr double kRate = 1e9;  // a frame a nanosecond: a cycle starts kCycle after the last

// One chunk: `value` in every frame of the left plane, -`value` in the right one.
struct Add {
  int input;
  uint64_t cycle;
  float value;
  size_t frames = kCycle;
};

struct Case {
  std::string name;
  std::vector<Add> adds;
  // What is emitted, in order: the left plane of each chunk handed on.
  std::vector<std::vector<float>> out;
};

// Both inputs take part from the second cycle on; the first is emitted with input 0 alone.
const std::vector<Add> kBothRunning = {{0, 0, 1}, {1, 0, 2}, {0, 4, 1}, {1, 4, 2}};

std::vector<Add> after(std::vector<Add> first, const std::vector<Add>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class CycleMixCase : public ::testing::TestWithParam<Case> {};

TEST_P(CycleMixCase, HandsOnEachCycleOnceAndInOrder) {
  const Case& c = GetParam();
  CycleMix mix(kChannels, kCapacity, kRate);
  std::vector<std::vector<float>> left;
  const CaptureCallback out = [&](const CaptureChunk& chunk) {
    ASSERT_EQ(chunk.planes.size(), kChannels);
    ASSERT_EQ(chunk.channels, kChannels);
    left.emplace_back(chunk.planes[0], chunk.planes[0] + chunk.frames);
    for (size_t frame = 0; frame < chunk.frames; ++frame) {
      EXPECT_EQ(chunk.planes[1][frame], -chunk.planes[0][frame]) << "frame " << frame;
    }
  };
  for (const Add& add : c.adds) {
    const std::vector<float> l(add.frames, add.value);
    const std::vector<float> r(add.frames, -add.value);
    const float* planes[] = {l.data(), r.data()};
    mix.add(add.input, add.cycle, CaptureChunk{planes, add.frames, kChannels}, out);
  }
  EXPECT_EQ(left, c.out);
}

std::vector<float> filled(float value, size_t frames = kCycle) {
  return std::vector<float>(frames, value);
}

INSTANTIATE_TEST_SUITE_P(
    CycleMix, CycleMixCase,
    ::testing::Values(
        Case{"OneInputGoesOnAsItComes",
             {{0, 0, 1}, {0, 4, 2}, {0, 8, 3}},
             {filled(1), filled(2), filled(3)}},
        // The second input's first chunk comes after its cycle was emitted: it counts from the
        // next cycle, which is emitted once both added.
        Case{"TwoInputsGoOnAsOneSumOnceBothAdded", kBothRunning, {filled(1), filled(3)}},
        Case{"AnInputThatJoinsFirstInItsCycleWaitsForTheOthers",
             {{0, 0, 1}, {1, 4, 2}, {0, 4, 1}, {0, 8, 1}, {1, 8, 2}},
             {filled(1), filled(3), filled(3)}},
        // Its client left the graph: the cycle it missed is emitted, whole, with the next one.
        Case{"ACycleThatAnInputMissesGoesOnLateWithTheNext",
             after(kBothRunning, {{0, 8, 1}, {0, 12, 1}, {0, 16, 1}}),
             {filled(1), filled(3), filled(1), filled(1), filled(1)}},
        Case{"AnInputThatMissedACycleIsSummedAgainWhenItComesBack",
             after(kBothRunning, {{0, 8, 1}, {0, 12, 1}, {1, 12, 2}, {0, 16, 1}, {1, 16, 2}}),
             {filled(1), filled(3), filled(1), filled(1), filled(3)}},
        // After a stop and a start, what waited from before is not handed on.
        Case{"ACycleCutOffByABreakIsDropped",
             after(kBothRunning, {{0, 8, 1}, {0, 400, 5}}),
             {filled(1), filled(3), filled(5)}},
        Case{"ShorterChunksAreSummedAsIfSilenceFollowed",
             after(kBothRunning, {{0, 8, 1, 2}, {1, 8, 2}}),
             {filled(1), filled(3), {3, 3, 2, 2}}},
        Case{"AChunkLongerThanTheMixGoesOnAlone",
             after(kBothRunning, {{0, 8, 1, kCapacity + 2}, {1, 8, 2}, {0, 12, 1}, {1, 12, 2}}),
             {filled(1), filled(3), filled(1, kCapacity + 2), filled(3)}},
        // Without a clock that moves on, an input that comes again starts the next cycle.
        Case{"AClockThatDoesNotMoveStillSumsEachInputOncePerCycle",
             {{0, 0, 1}, {1, 0, 2}, {0, 0, 1}, {1, 0, 2}, {0, 0, 1}, {0, 0, 1}},
             {filled(1), filled(3), filled(1), filled(1)}},
        Case{"InputsOutOfRangeAreIgnored",
             {{-1, 0, 7}, {CycleMix::kMaxInputs, 0, 7}, {0, 0, 1}},
             {filled(1)}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace vaskerel::pipewire
