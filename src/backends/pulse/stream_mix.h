// Mixes record streams that each deliver the same stretch of time, in pieces of their own
// size and at moments of their own, into one stream of interleaved frames.
//
// Each input has a cursor: the frame of the mix up to which it has added audio. What every
// input has reached is handed on at once. An input that lags (its application does not play
// while the others do) holds the mix back by at most `maxSkew` frames; when it catches up,
// its audio joins at the front of what is not handed on yet. An input that joins, starts
// there too. A lone input with nothing of others waiting is the mix: its pieces are handed on
// as they came, without a copy. The ring is made when a second input first joins and kept:
// adding audio never allocates.
//
// Not thread-safe: the owner serializes every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "audio_objects/audio_system.h"

namespace vaskerel::pulse {

class StreamMix {
 public:
  // `channels`: 1 to 2048.
  StreamMix(uint32_t channels, size_t capacityFrames, uint64_t maxSkewFrames);

  // Inputs are named by the caller; joining allocates, the rest does not.
  void join(uint32_t input);
  // What the others added meanwhile no longer waits for it; what it added waits for the
  // others, or is emitted with the last one.
  void leave(uint32_t input, const CaptureCallback* out);
  // Adds `frames` interleaved frames of the input (silence when `samples` is null) and hands
  // on to `out` (which may be null: the audio is dropped) what every input has reached.
  void add(uint32_t input, const float* samples, size_t frames, const CaptureCallback* out);

  // Frames handed on so far.
  uint64_t emitted() const { return emitted_; }

 private:
  void settle(const CaptureCallback* out);
  void emitTo(uint64_t frame, const CaptureCallback* out);
  // Adds `frames` frames to the ring from frame `at` on.
  void sumInto(uint64_t at, const float* samples, size_t frames);
  // Hands on `frames` frames that no other input shares (silence when `samples` is null).
  void passOn(const float* samples, size_t frames, const CaptureCallback* out);

  uint32_t channels_;
  size_t capacity_;
  uint64_t maxSkew_;
  // Frames from emitted_ on, each the sum of what inputs added; zeros beyond filled_. Empty
  // until a second input joins.
  std::vector<float> ring_;
  uint64_t emitted_ = 0;
  uint64_t filled_ = 0;  // the furthest any input has added to
  std::map<uint32_t, uint64_t> cursors_;
};

}  // namespace vaskerel::pulse
