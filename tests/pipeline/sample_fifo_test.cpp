#include "pipeline/sample_fifo.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vaskerel {
namespace {

// Every sample different: the channel in tenths, the frame in thousandths. A mix of
// the wrong channel or frame, or a wrong stride, shows.
float sampleOf(int64_t frame, int64_t channel) {
  return 1.0f + 0.1f * static_cast<float>(channel) + 0.001f * static_cast<float>(frame % 97);
}

// `frames` whole frames of `channels` channels, then `extra` samples of a frame that
// was cut short; those are far off every real sample.
std::vector<float> interleavedOf(int64_t channels, int64_t frames, int64_t extra = 0) {
  std::vector<float> samples;
  for (int64_t i = 0; i < frames; ++i) {
    for (int64_t n = 0; n < channels; ++n)
      samples.push_back(sampleOf(i, n));
  }
  samples.insert(samples.end(), static_cast<size_t>(extra), 1000.0f);
  return samples;
}

// One drain of `fifo` after one append of `frames` frames of sampleOf's `channels`
// channels: each kept frame is the mean of its channels, and what did not fit is counted.
// No frames: nothing changed and no callback counts.
void expectMeans(SampleFIFO& fifo, int64_t channels, int64_t frames) {
  const Drained drained = fifo.drain();
  const int64_t kept = std::min(frames, fifo.capacity());
  EXPECT_EQ(drained.callbacks, frames == 0 ? 0 : 1);
  EXPECT_EQ(drained.droppedFrames, frames - kept);
  ASSERT_EQ(drained.samples.size(), static_cast<size_t>(kept));
  for (int64_t i = 0; i < kept; ++i) {
    double sum = 0;
    for (int64_t n = 0; n < channels; ++n)
      sum += sampleOf(i, n);
    ASSERT_NEAR(drained.samples[static_cast<size_t>(i)], sum / static_cast<double>(channels), 1e-5)
        << "frame " << i;
  }
}

TEST(AppendDownmix, InterleavedLayouts) {
  // Odd frame counts leave a remainder after a vectorised loop.
  const struct {
    std::string name;
    int64_t channels;          // of the frames given
    int64_t frames;            // whole frames given
    int64_t extra;             // samples of a trailing partial frame
    int64_t declaredChannels;  // what appendDownmix is told
    int64_t expectedFrames;    // kept or dropped; 0: nothing changes, no callback counts
  } cases[] = {
      {"empty", 2, 0, 0, 2, 0},
      {"zero channels", 2, 512, 0, 0, 0},
      {"negative channels", 2, 512, 0, -1, 0},
      {"less than one frame", 4, 0, 3, 4, 0},
      {"mono", 1, 509, 0, 1, 509},
      {"stereo", 2, 509, 0, 2, 509},
      {"three channels", 3, 509, 0, 3, 509},
      {"six channels", 6, 480, 0, 6, 480},
      {"stereo with a partial trailing frame", 2, 512, 1, 2, 512},
      {"three channels with a partial trailing frame", 3, 100, 2, 3, 100},
      {"stereo beyond the store: frames are dropped, not samples", 2, 5000, 1, 2, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> input = interleavedOf(c.channels, c.frames, c.extra);
    SampleFIFO fifo(4800);
    fifo.appendDownmix(input, c.declaredChannels);
    expectMeans(fifo, c.channels, c.expectedFrames);
  }
}

TEST(AppendDownmix, PlanarLayouts) {
  const struct {
    std::string name;
    int64_t channels;        // planes given
    int64_t frames;          // in each plane
    int64_t expectedFrames;  // kept or dropped; 0: nothing changes, no callback counts
  } cases[] = {
      {"no planes", 0, 512, 0},
      {"no frames", 2, 0, 0},
      {"mono", 1, 509, 509},
      {"stereo", 2, 509, 509},
      {"three channels", 3, 509, 509},
      {"six channels", 6, 480, 480},
      {"stereo beyond the store", 2, 5000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> planes(static_cast<size_t>(c.channels));
    std::vector<const float*> pointers;
    for (int64_t n = 0; n < c.channels; ++n) {
      for (int64_t i = 0; i < c.frames; ++i)
        planes[static_cast<size_t>(n)].push_back(sampleOf(i, n));
      pointers.push_back(planes[static_cast<size_t>(n)].data());
    }
    SampleFIFO fifo(4800);
    fifo.appendDownmix(std::span<const float* const>(pointers), c.frames);
    expectMeans(fifo, c.channels, c.expectedFrames);
  }
}

// Mono samples that count up from `first`, so a drained list shows which frames it kept.
std::vector<float> rampOf(int64_t frames, float first) {
  std::vector<float> samples(static_cast<size_t>(frames));
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = first + static_cast<float>(i);
  return samples;
}

std::vector<float> samplesOf(const Drained& drained) {
  return {drained.samples.begin(), drained.samples.end()};
}

// A drain hands out its samples in place: appends that come after it go to the other
// half and leave them alone.
TEST(SampleFIFO, DrainedSamplesHoldUntilTheNextDrain) {
  SampleFIFO fifo(4800);
  fifo.appendDownmix(rampOf(1000, 0.0f), 1);
  const Drained first = fifo.drain();
  fifo.appendDownmix(rampOf(1000, 5000.0f), 1);
  EXPECT_EQ(samplesOf(first), rampOf(1000, 0.0f));
  const Drained second = fifo.drain();
  EXPECT_EQ(samplesOf(second), rampOf(1000, 5000.0f));
}

TEST(SampleFIFO, FullStoreKeepsTheOldestAndDropsTheNewest) {
  SampleFIFO fifo(4800);
  const std::vector<float> old = rampOf(4700, 0.0f);
  const std::vector<float> newer = rampOf(512, 10000.0f);
  const std::vector<float> newest = rampOf(512, 20000.0f);

  fifo.appendDownmix(old, 1);
  fifo.appendDownmix(newer, 1);   // 100 fit, 412 dropped
  fifo.appendDownmix(newest, 1);  // none fit; still a callback

  Drained drained = fifo.drain();
  std::vector<float> expected = rampOf(4700, 0.0f);
  const std::vector<float> kept = rampOf(100, 10000.0f);
  expected.insert(expected.end(), kept.begin(), kept.end());
  EXPECT_EQ(samplesOf(drained), expected);
  EXPECT_EQ(drained.callbacks, 3);
  EXPECT_EQ(drained.droppedFrames, 412 + 512);

  // A drain empties the store and the counters.
  drained = fifo.drain();
  EXPECT_TRUE(drained.samples.empty());
  EXPECT_EQ(drained.callbacks, 0);
  EXPECT_EQ(drained.droppedFrames, 0);

  // And the store takes samples from its start again.
  fifo.appendDownmix(newest, 1);
  drained = fifo.drain();
  EXPECT_EQ(samplesOf(drained), rampOf(512, 20000.0f));
  EXPECT_EQ(drained.callbacks, 1);
  EXPECT_EQ(drained.droppedFrames, 0);
}

TEST(SampleFIFO, CapacityHasAFloorOf4800Samples) {
  const struct {
    int64_t requested;
    int64_t holds;
  } cases[] = {{100, 4800}, {-1, 4800}, {4800, 4800}, {4801, 4801}, {480000, 480000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    SampleFIFO fifo(c.requested);
    EXPECT_EQ(fifo.capacity(), c.holds);
    const std::vector<float> samples = rampOf(c.holds + 10, 0.0f);
    fifo.appendDownmix(samples, 1);
    const Drained drained = fifo.drain();
    EXPECT_EQ(drained.samples.size(), static_cast<size_t>(c.holds));
    EXPECT_EQ(drained.droppedFrames, 10);
  }
}

// The IO thread appends while the pump drains: every frame is either drained, in order,
// or counted as dropped, and every callback is counted once.
TEST(SampleFIFO, ConcurrentAppendAndDrainLoseNothingUncounted) {
  constexpr int kCallbacks = 20000;
  constexpr uint32_t kFrames = 64;
  auto fifo = std::make_shared<SampleFIFO>(4800);
  std::atomic<bool> done = false;

  std::thread io([fifo, &done] {
    std::vector<float> samples(kFrames);
    for (int c = 0; c < kCallbacks; ++c) {
      for (uint32_t i = 0; i < kFrames; ++i)
        samples[i] = static_cast<float>(c * kFrames + i);
      fifo->appendDownmix(samples, 1);
    }
    done = true;
  });

  int64_t drainedFrames = 0;
  int64_t droppedFrames = 0;
  int64_t callbacks = 0;
  float last = -1.0f;
  bool ordered = true;
  for (bool finished = false; !finished;) {
    finished = done.load();  // read before the drain, so the last drain sees everything
    const Drained drained = fifo->drain();
    drainedFrames += static_cast<int64_t>(drained.samples.size());
    droppedFrames += drained.droppedFrames;
    callbacks += drained.callbacks;
    for (float x : drained.samples) {
      ordered = ordered && x > last;
      last = x;
    }
  }
  io.join();

  EXPECT_TRUE(ordered);
  EXPECT_EQ(callbacks, kCallbacks);
  EXPECT_EQ(drainedFrames + droppedFrames, int64_t{kCallbacks} * kFrames);
}

// The IO side never waits for the pump: while a drain holds the half it empties, appends
// go on into the other half, each one returns, and nothing is lost uncounted.
TEST(SampleFIFO, AppendsReturnWhileADrainIsHeld) {
  constexpr int kCallbacks = 50;
  constexpr uint32_t kFrames = 512;
  auto fifo = std::make_shared<SampleFIFO>(4800);
  const std::vector<float> before = rampOf(kFrames, 0.0f);
  fifo->appendDownmix(before, 1);

  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto heldDrain = std::async(std::launch::async, [&] {
    return fifo->drain([&] {
      held.set_value();
      released.wait();
    });
  });
  held.get_future().wait();

  // On a thread of its own, so that an append that waits for the drain fails the test
  // instead of hanging it.
  auto appends = std::async(std::launch::async, [fifo] {
    for (int c = 0; c < kCallbacks; ++c) {
      const std::vector<float> samples =
          rampOf(kFrames, 10000.0f + static_cast<float>(c * kFrames));
      fifo->appendDownmix(samples, 1);
    }
  });
  const bool returned = appends.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  appends.wait();
  EXPECT_TRUE(returned) << "the appends waited for the held drain";

  const Drained first = heldDrain.get();
  EXPECT_EQ(samplesOf(first), rampOf(kFrames, 0.0f));
  EXPECT_EQ(first.callbacks, 1);
  EXPECT_EQ(first.droppedFrames, 0);

  // What came meanwhile: the store's worth, the oldest first; the rest counted.
  const Drained second = fifo->drain();
  EXPECT_EQ(samplesOf(second), rampOf(4800, 10000.0f));
  EXPECT_EQ(second.callbacks, kCallbacks);
  EXPECT_EQ(second.droppedFrames, int64_t{kCallbacks} * kFrames - 4800);
}

// Whether the wake's eventfd was written since the last look; reads it empty.
bool wokeNow(SampleFIFO& fifo) {
  uint64_t count = 0;
  return ::read(fifo.wakeFd(), &count, sizeof count) == sizeof count;
}

TEST(SampleFIFOWake, FiresOnceWhenTheWaitingSamplesReachTheMark) {
  struct Step {
    enum { kAppend, kArm, kDrain } what;
    int64_t samples;  // appended, or the mark armed
    bool woke;        // the eventfd reads as written after the step
  };
  const struct {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"one short of the mark, then the mark",
       {{Step::kArm, 1000, false},
        {Step::kAppend, 999, false},
        {Step::kAppend, 1, true},
        {Step::kAppend, 512, false}}},  // once per arming
      {"samples that wait when it is armed count",
       {{Step::kAppend, 600, false}, {Step::kArm, 1000, false}, {Step::kAppend, 400, true}}},
      {"armed when enough wait already: at once",
       {{Step::kAppend, 1200, false}, {Step::kArm, 1000, true}, {Step::kAppend, 100, false}}},
      {"a drain takes the waiting samples out of the count",
       {{Step::kAppend, 1500, false},
        {Step::kDrain, 0, false},
        {Step::kArm, 1000, false},
        {Step::kAppend, 999, false},
        {Step::kAppend, 1, true}}},
      {"a drain between the arming and the mark",
       {{Step::kArm, 1000, false},
        {Step::kAppend, 700, false},
        {Step::kDrain, 0, false},
        {Step::kAppend, 300, false},
        {Step::kArm, 1000, false},
        {Step::kAppend, 700, true}}},
      {"armed again: the new mark replaces the old",
       {{Step::kArm, 100, false},
        {Step::kArm, 1000, false},
        {Step::kAppend, 500, false},
        {Step::kAppend, 500, true}}},
      {"never armed: never wakes", {{Step::kAppend, 4000, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleFIFO fifo(4800, true);
    ASSERT_GE(fifo.wakeFd(), 0);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.what == Step::kAppend) fifo.appendDownmix(rampOf(step.samples, 0.0f), 1);
      if (step.what == Step::kArm) fifo.wakeWhenWaiting(step.samples);
      if (step.what == Step::kDrain) fifo.drain();
      EXPECT_EQ(wokeNow(fifo), step.woke) << "step " << i;
    }
  }
}

TEST(SampleFIFOWake, NoneUnlessAskedFor) {
  SampleFIFO fifo(4800);
  EXPECT_EQ(fifo.wakeFd(), -1);
  fifo.wakeWhenWaiting(10);
  fifo.appendDownmix(rampOf(100, 0.0f), 1);  // and nothing breaks
  EXPECT_EQ(fifo.drain().samples.size(), 100u);
}

// The IO thread appends while the drain's thread waits for the wake, drains and arms
// again: no wake is lost to an arming that meets an append (the drain would wait for
// ever), and none comes before its mark.
TEST(SampleFIFOWake, ConcurrentAppendsNeverLoseOrHurryAWake) {
  constexpr int kCallbacks = 20000;
  constexpr int64_t kFrames = 64;
  constexpr int64_t kTotal = kCallbacks * kFrames;
  auto fifo = std::make_shared<SampleFIFO>(48000, true);
  std::thread io([fifo] {
    const std::vector<float> samples = rampOf(kFrames, 0.0f);
    for (int c = 0; c < kCallbacks; ++c) {
      fifo->appendDownmix(samples, 1);
      std::this_thread::yield();  // lets the drain's side in between callbacks
    }
  });

  int64_t drained = 0;
  int64_t early = 0;
  bool lost = false;
  for (int round = 0; drained < kTotal; ++round) {
    // Marks of a few callbacks and of some that fall between two of them.
    const int64_t mark = std::min<int64_t>(kTotal - drained, 50 + (round % 7) * 97);
    fifo->wakeWhenWaiting(mark);
    pollfd fd{fifo->wakeFd(), POLLIN, 0};
    if (::poll(&fd, 1, 10'000) != 1) {  // only a lost wake gets near this
      lost = true;
      break;
    }
    const Drained taken = fifo->drain();
    early += static_cast<int64_t>(taken.samples.size()) < mark;
    drained += static_cast<int64_t>(taken.samples.size()) + taken.droppedFrames;
  }
  io.join();
  EXPECT_FALSE(lost);
  EXPECT_EQ(early, 0);
  EXPECT_EQ(drained, kTotal);
}

}  // namespace
}  // namespace vaskerel
