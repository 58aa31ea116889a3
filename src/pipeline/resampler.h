// Sample-rate conversion of the mono float stream from the tap's rate to kOutputRate.
// A rate that is a whole multiple of kOutputRate (32, 48, 96 kHz) goes through a Decimator;
// any other through a soxr stream. Either lives as long as the Resampler, so successive
// process calls form one continuous signal; it is never told that the input has ended.
// Use from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pipeline/decimator.h"
#include "platform/expected.h"

struct soxr;

namespace vaskerel {

class Resampler {
  struct StreamDeleter {
    void operator()(soxr* stream) const;
  };
  using Stream = std::unique_ptr<soxr, StreamDeleter>;
  struct Key {};  // only make constructs

 public:
  // Absent when the rate is not a positive finite number or soxr refuses it. At exactly
  // kOutputRate the Resampler passes samples through unchanged.
  static std::unique_ptr<Resampler> make(double inputRate);

  Resampler(Key, double inputRate, Stream stream, std::unique_ptr<Decimator> decimator);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  double inputRate() const { return inputRate_; }

  // The output that this input makes available: about samples.size() × kOutputRate /
  // inputRate samples, less what the filter still holds back for the next call. The
  // caller concatenates the results. The span lies in a buffer of the Resampler's (in
  // `samples` itself at kOutputRate) and holds until the next call. Fails with stage
  // "resample".
  Expected<std::span<const float>> process(std::span<const float> samples);

  // How much more input brings at least `samples` more output (at least 1): exactly, for
  // a Decimator. soxr hands its output on in blocks, all but a fixed lag of it each time its input
  // reaches the next of evenly spaced points, so this is where the block that completes the output
  // falls: after that much input the output is there, and with less it is not (but for
  // a request that ends within a fraction of a sample of a block's end, which waits for
  // the next block).
  int64_t inputFor(int64_t samples) const;

 private:
  // Where soxr hands output on: the input counts first + k × period (k = 0, 1, ...),
  // after which the output is the input's share less `lag`, rounded down; learnt at make()
  // from a second stream of the same kind. period 0: not learnt, the output is taken to
  // follow the input's share.
  struct Blocks {
    int64_t first = 0;
    int64_t period = 0;
    double lag = 0;
  };
  static Blocks measureBlocks(soxr* probe, double inputRate);

  double inputRate_;
  Stream stream_;  // null with no decimator_: identity
  std::unique_ptr<Decimator> decimator_;
  Blocks blocks_;
  int64_t inputTotal_ = 0;   // given to the stream so far
  int64_t outputTotal_ = 0;  // taken from it
  // Reused by every call: it only grows, and its new room is never cleared.
  std::unique_ptr<float[]> output_;
  size_t outputCapacity_ = 0;

  bool reserveOutput(size_t kept, size_t room);
};

}  // namespace vaskerel
