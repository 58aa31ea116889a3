// This binary replaces the global allocation functions to count the allocations of
// each thread, and shows that the IO side of the sample FIFO makes none.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "pipeline/sample_fifo.h"

namespace {

thread_local int64_t tAllocations = 0;

void* allocate(std::size_t size, std::size_t alignment = alignof(std::max_align_t)) {
  ++tAllocations;
  if (size == 0) size = 1;
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace vaskerel {
namespace {

// Thousands of callbacks through every mixing path (mono, stereo, more channels, planes), one
// with a partial trailing frame: first while another thread drains, so that drains take
// the store's halves from under the appends now and then, then with nobody draining, so
// that the store fills up and the dropping path runs.
TEST(AppendDownmix, AllocatesNothing) {
  constexpr int kCallbacks = 20000;
  auto fifo = std::make_shared<SampleFIFO>(48000);

  struct Layout {
    std::vector<float> interleaved;
    int64_t channels;
  };
  const std::vector<Layout> layouts = {
      {std::vector<float>(2 * 1024, 0.25f), 2},
      {std::vector<float>(1024, 0.5f), 1},
      {std::vector<float>(3 * 480 + 2, 0.75f), 3},
      {std::vector<float>(6 * 1024, -0.125f), 6},
  };
  const std::vector<float> left(1024, 0.25f);
  const std::vector<float> right(1024, -0.5f);
  const float* const planes[] = {left.data(), right.data()};
  const auto appendAll = [&] {
    for (int c = 0; c < kCallbacks; ++c) {
      const Layout& layout = layouts[static_cast<size_t>(c) % layouts.size()];
      fifo->appendDownmix(layout.interleaved, layout.channels);
      if (c % 4 == 0) fifo->appendDownmix(planes, 1024);
    }
  };

  std::atomic<bool> done = false;
  int64_t contendedAllocations = -1;
  std::thread io([&] {
    const int64_t before = tAllocations;
    appendAll();
    contendedAllocations = tAllocations - before;
    done = true;
  });
  int64_t callbacks = 0;
  for (bool finished = false; !finished;) {
    finished = done.load();
    callbacks += fifo->drain().callbacks;
  }
  io.join();
  EXPECT_EQ(contendedAllocations, 0);
  EXPECT_EQ(callbacks, kCallbacks + kCallbacks / 4);

  int64_t before = tAllocations;
  appendAll();
  const int64_t fillingAllocations = tAllocations - before;
  EXPECT_EQ(fillingAllocations, 0);

  const Drained drained = fifo->drain();
  EXPECT_EQ(drained.samples.size(), 48000u);
  EXPECT_GT(drained.droppedFrames, 0);
  // The counting itself works: a copy of the samples allocates.
  before = tAllocations;
  const std::vector<float> copy(drained.samples.begin(), drained.samples.end());
  EXPECT_GT(tAllocations, before);
  EXPECT_EQ(copy.size(), 48000u);
}

}  // namespace
}  // namespace vaskerel
