// Sums what several capture streams deliver in the same graph cycle into one chunk per
// cycle, so that each captured client can have a stream of its own.
//
// A node waits for every node linked into it, so one stream for all clients stalls for a
// cycle when one of them leaves the graph in mid-cycle, and the others lose that cycle.
// With a stream per client, a leaving client takes only its own stream with it.
//
// A cycle is emitted as soon as every input that took part in the last cycle has added to
// it. An input that joins adds to the cycle it first comes in (or from the next one, when
// that cycle has already been emitted); the cycle of an input that leaves is emitted with the
// next cycle's first chunk, late but whole. The planes are fixed at construction: adding
// never allocates.
//
// Not thread-safe: every add() comes from the one data thread that runs the streams (a
// debug build asserts that).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "audio_objects/audio_system.h"

namespace vaskerel::pipewire {

class CycleMix {
 public:
  static constexpr int kMaxInputs = 64;

  // `channels` planes of `capacityFrames` samples each at `rate` frames per second; a longer
  // chunk is emitted alone.
  CycleMix(uint32_t channels, size_t capacityFrames, double rate);

  // Input `input` (below kMaxInputs) delivered `chunk`, planar, in the graph cycle that the
  // driver started at `cycle` ns. What is emitted goes to `out`.
  void add(int input, uint64_t cycle, const CaptureChunk& chunk, const CaptureCallback& out);

 private:
  void emit(const CaptureCallback& out);
  // Whether this is the thread of the first add(); only asserted.
  bool onAddingThread();

  const uint32_t channels_;
  const size_t capacity_;
  const double nsPerFrame_;
  std::unique_ptr<float[]> store_;
  std::unique_ptr<const float*[]> planes_;
  bool pending_ = false;  // a cycle is being summed
  uint64_t cycle_ = 0;
  size_t frames_ = 0;
  uint64_t added_ = 0;     // the inputs that added to it
  uint64_t expected_ = 0;  // the inputs that took part in the last cycle that was emitted
  bool emitted_ = false;
  uint64_t emittedCycle_ = 0;
  std::thread::id addingThread_;
};

}  // namespace vaskerel::pipewire
