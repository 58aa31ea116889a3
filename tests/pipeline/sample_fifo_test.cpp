#include "pipeline/sample_fifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_buffers.h"

namespace vaskerel {
namespace {

using testing::AudioBuffers;

struct BufferShape {
  uint32_t channels;
  uint32_t frames;
  bool null = false;
  std::optional<uint32_t> byteSize = std::nullopt;
};

// Every sample different: the buffer in the units, the channel in tenths, the frame in
// thousandths. A mix of the wrong buffer, channel or frame shows.
float sampleOf(size_t buffer, uint32_t frame, uint32_t channel) {
  return static_cast<float>(buffer + 1) + 0.1f * static_cast<float>(channel) +
         0.001f * static_cast<float>(frame % 97);
}

AudioBuffers buffersOf(const std::vector<BufferShape>& shapes) {
  AudioBuffers buffers;
  for (size_t b = 0; b < shapes.size(); ++b) {
    const BufferShape& s = shapes[b];
    buffers.add(
        s.channels, s.frames, [b](uint32_t i, uint32_t n) { return sampleOf(b, i, n); }, s.byteSize,
        s.null);
  }
  return buffers;
}

TEST(AppendDownmix, BufferLayouts) {
  const struct {
    std::string name;
    std::vector<BufferShape> buffers;
    int64_t tapChannels;
    std::vector<size_t> mixed;  // the buffers whose channels are averaged; none: nothing counts
    uint32_t frames;
  } cases[] = {
      {"empty list", {}, 2, {}, 0},
      {"tapChannels 0", {{2, 512}}, 0, {}, 0},
      {"negative tapChannels", {{2, 512}}, -1, {}, 0},
      {"all selected buffers null", {{1, 512}, {1, 512, true}, {1, 512, true}}, 2, {}, 0},
      {"all selected buffers without channels", {{0, 512}, {0, 512}}, 2, {}, 0},
      {"smaller than one frame", {{2, 512, false, 7}}, 2, {}, 0},
      {"one interleaved stereo buffer", {{2, 512}}, 2, {0}, 512},
      {"two mono buffers", {{1, 512}, {1, 512}}, 2, {0, 1}, 512},
      {"three mono buffers, the first is not the tap's",
       {{1, 512}, {1, 512}, {1, 512}},
       2,
       {1, 2},
       512},
      {"the walk runs out of buffers", {{2, 512}}, 4, {0}, 512},
      {"last buffer holds more channels than the tap", {{1, 512}, {4, 512}}, 2, {1}, 512},
      {"shortest used buffer sets the frames", {{1, 512}, {1, 500}}, 2, {0, 1}, 500},
      {"a null buffer counts when selecting, not when mixing",
       {{1, 512}, {1, 512, true}},
       2,
       {0},
       512},
      {"a null buffer ends the walk", {{1, 512}, {1, 512, true}, {1, 512}}, 2, {2}, 512},
      {"a buffer without channels is skipped", {{0, 512}, {1, 300}, {1, 512}}, 2, {1, 2}, 300},
      {"byte size shorter than the data", {{2, 512, false, 8 * 100 + 7}}, 2, {0}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioBuffers buffers = buffersOf(c.buffers);
    SampleFIFO fifo(4800);
    fifo.appendDownmix(buffers.list(), c.tapChannels);
    const Drained drained = fifo.drain();

    EXPECT_EQ(drained.callbacks, c.mixed.empty() ? 0 : 1);
    EXPECT_EQ(drained.droppedFrames, 0);
    ASSERT_EQ(drained.samples.size(), c.frames);
    for (uint32_t i = 0; i < c.frames; ++i) {
      double sum = 0;
      int channels = 0;
      for (size_t b : c.mixed) {
        for (uint32_t n = 0; n < c.buffers[b].channels; ++n, ++channels)
          sum += sampleOf(b, i, n);
      }
      ASSERT_NEAR(drained.samples[i], sum / channels, 1e-5) << "frame " << i;
    }
  }
}

TEST(AppendDownmix, StereoIsTheMeanOfLeftAndRightWhateverTheLayout) {
  AudioBuffers interleaved;
  interleaved.add(2, 512, [](uint32_t, uint32_t n) { return n == 0 ? 0.5f : -0.25f; });
  AudioBuffers split;
  split.add(1, 512, 0.5f).add(1, 512, -0.25f);

  for (const AudioBuffers* buffers : {&interleaved, &split}) {
    SampleFIFO fifo(4800);
    fifo.appendDownmix(buffers->list(), 2);
    EXPECT_EQ(fifo.drain().samples, std::vector<float>(512, 0.125f));
  }
}

// A mono buffer whose samples count up from `first`, so a drained list shows which
// frames it kept.
AudioBuffers rampOf(uint32_t frames, float first) {
  AudioBuffers buffers;
  buffers.add(1, frames, [first](uint32_t i, uint32_t) { return first + static_cast<float>(i); });
  return buffers;
}

std::vector<float> rampValues(float first, size_t count) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i)
    values[i] = first + static_cast<float>(i);
  return values;
}

TEST(SampleFIFO, FullStoreKeepsTheOldestAndDropsTheNewest) {
  SampleFIFO fifo(4800);
  const AudioBuffers old = rampOf(4700, 0.0f);
  const AudioBuffers newer = rampOf(512, 10000.0f);
  const AudioBuffers newest = rampOf(512, 20000.0f);

  fifo.appendDownmix(old.list(), 1);
  fifo.appendDownmix(newer.list(), 1);   // 100 fit, 412 dropped
  fifo.appendDownmix(newest.list(), 1);  // none fit; still a callback

  Drained drained = fifo.drain();
  std::vector<float> expected = rampValues(0.0f, 4700);
  const std::vector<float> kept = rampValues(10000.0f, 100);
  expected.insert(expected.end(), kept.begin(), kept.end());
  EXPECT_EQ(drained.samples, expected);
  EXPECT_EQ(drained.callbacks, 3);
  EXPECT_EQ(drained.droppedFrames, 412 + 512);

  // A drain empties the store and the counters.
  drained = fifo.drain();
  EXPECT_TRUE(drained.samples.empty());
  EXPECT_EQ(drained.callbacks, 0);
  EXPECT_EQ(drained.droppedFrames, 0);

  // And the store takes samples from its start again.
  fifo.appendDownmix(newest.list(), 1);
  drained = fifo.drain();
  EXPECT_EQ(drained.samples, rampValues(20000.0f, 512));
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
    const AudioBuffers buffers = rampOf(static_cast<uint32_t>(c.holds + 10), 0.0f);
    fifo.appendDownmix(buffers.list(), 1);
    const Drained drained = fifo.drain();
    EXPECT_EQ(drained.samples.size(), static_cast<size_t>(c.holds));
    EXPECT_EQ(drained.droppedFrames, 10);
  }
}

// The IO thread appends while the tick drains: every frame is either drained, in order,
// or counted as dropped, and every callback is counted once.
TEST(SampleFIFO, ConcurrentAppendAndDrainLoseNothingUncounted) {
  constexpr int kCallbacks = 20000;
  constexpr uint32_t kFrames = 64;
  auto fifo = std::make_shared<SampleFIFO>(4800);
  std::atomic<bool> done = false;

  std::thread io([fifo, &done] {
    AudioBuffers buffers = rampOf(kFrames, 0.0f);
    for (int c = 0; c < kCallbacks; ++c) {
      std::vector<float>& samples = buffers.samples(0);
      for (uint32_t i = 0; i < kFrames; ++i)
        samples[i] = static_cast<float>(c * kFrames + i);
      fifo->appendDownmix(buffers.list(), 1);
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

// The IO side never waits for the tick: while a drain holds the half it empties, appends
// go on into the other half, each one returns, and nothing is lost uncounted.
TEST(SampleFIFO, AppendsReturnWhileADrainIsHeld) {
  constexpr int kCallbacks = 50;
  constexpr uint32_t kFrames = 512;
  auto fifo = std::make_shared<SampleFIFO>(4800);
  const AudioBuffers before = rampOf(kFrames, 0.0f);
  fifo->appendDownmix(before.list(), 1);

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
      const AudioBuffers buffers = rampOf(kFrames, 10000.0f + static_cast<float>(c * kFrames));
      fifo->appendDownmix(buffers.list(), 1);
    }
  });
  const bool returned = appends.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  appends.wait();
  EXPECT_TRUE(returned) << "the appends waited for the held drain";

  const Drained first = heldDrain.get();
  EXPECT_EQ(first.samples, rampValues(0.0f, kFrames));
  EXPECT_EQ(first.callbacks, 1);
  EXPECT_EQ(first.droppedFrames, 0);

  // What came meanwhile: the store's worth, the oldest first; the rest counted.
  const Drained second = fifo->drain();
  EXPECT_EQ(second.samples, rampValues(10000.0f, 4800));
  EXPECT_EQ(second.callbacks, kCallbacks);
  EXPECT_EQ(second.droppedFrames, int64_t{kCallbacks} * kFrames - 4800);
}

}  // namespace
}  // namespace vaskerel
